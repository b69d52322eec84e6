// The connect road against the simulated world, for each kind of access point (open, WPA2-PSK, WPA2-PSK with
// protected management frames required): the platform's connect task on a station port, from OID_WDI_TASK_CONNECT
// to the CONNECT_COMPLETE indication, and on to the end of the 4-way handshake (the platform's supplicant has
// plumbed its keys), which the platform runs after the association result.
//
// Reported per connect:
// - the simulated milliseconds from the task to its completion and to the keys (the world runs in 1-ms steps);
// - the frames that crossed the air to or from the station up to the completion, by kind: probe, authentication,
//   (re)association, EAPOL, action (SA Query among them) and other (deauthentication, disassociation, data, null);
//   each frame once, on its first attempt (retransmissions are counted apart), beacons apart (they are heard, not
//   exchanged);
// - the protocol's minimum for the kind: authentication request and response plus association request and
//   response (4); with WPA2 the four EAPOL-Key messages on top (8). The probe exchange is not part of it: the
//   platform's scan before the task found the access point, and the join sends a directed probe request to the
//   BSS (its response, or the next beacon, confirms the BSS is there), so two probe frames come above the minimum.
//   The platform's scan that finds the candidate runs before the task and is not counted.
//
// The table at the end holds the figures of the last connect of each kind. Run a release build:
// scripts/bench.sh builds it; the program is build/bench/bench/vk_connect_bench.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "ports/nic_accessors.h"
#include "ports/port_security.h"
#include "ports/station.h"
#include "sim/air/access_point.h"
#include "sim/air/dot11.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/platform_peer.h"
#include "sim/host/station_road.h"
#include "sim/host/wdi_peer.h"

namespace {

namespace air = vk::air;
namespace host = vk::host;

struct Kind {
  const char* name;
  air::Security security;
  ULONG auth;
  ULONG cipher;
  bool mfp;
  unsigned minimum;  // the protocol's minimum frame exchange
};

const Kind kKinds[] = {
    {"open", air::Security::Open, DOT11_AUTH_ALGO_80211_OPEN, DOT11_CIPHER_ALGO_NONE, false, 4},
    {"WPA2-PSK", air::Security::Wpa2Psk, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, false, 8},
    {"WPA2-PSK, PMF required", air::Security::Wpa2PskPmf, DOT11_AUTH_ALGO_RSNA_PSK, DOT11_CIPHER_ALGO_CCMP, true, 8},
};

const char* const kPassphrase = "correct horse battery";

// Frames to or from the station, by kind, and their sequence (one short name each).
struct Tally {
  unsigned probe = 0, auth = 0, assoc = 0, eapol = 0, action = 0, other = 0;
  unsigned retries = 0, acks = 0, beacons = 0;
  uint64_t last_eapol_100ns = 0;  // when the last EAPOL frame went on the air
  std::string sequence;
  unsigned exchanged() const { return probe + auth + assoc + eapol + action + other; }
};

Tally Count(const std::vector<air::AirRecord>& history, const air::Mac& sta, const air::Mac& bssid) {
  Tally t;
  for (const auto& r : history) {
    auto f = air::ParseFrame(r.mpdu);
    if (!f) continue;
    if (f->type == 0 && f->subtype == air::kBeacon) {
      t.beacons += f->a2 == bssid && r.attempt == 1;
      continue;
    }
    if (f->type == 1) {  // acknowledgements: the link's, not the exchange's
      t.acks += f->a1 == sta || f->a1 == bssid;
      continue;
    }
    if (f->a1 != sta && f->a2 != sta) continue;
    if (r.attempt != 1) {
      t.retries++;
      continue;
    }
    const char* name = "other";
    if (f->type == 0) {
      switch (f->subtype) {
        case air::kProbeReq: t.probe++, name = "probe-req"; break;
        case air::kProbeResp: t.probe++, name = "probe-resp"; break;
        case air::kAuth: t.auth++, name = "auth"; break;
        case air::kAssocReq:
        case air::kReassocReq: t.assoc++, name = "assoc-req"; break;
        case air::kAssocResp:
        case air::kReassocResp: t.assoc++, name = "assoc-resp"; break;
        case air::kAction: t.action++, name = "action"; break;
        case air::kDeauth: t.other++, name = "deauth"; break;
        case air::kDisassoc: t.other++, name = "disassoc"; break;
        default: t.other++; break;
      }
    } else {
      uint16_t ethertype = 0;
      size_t offset = 0;
      const bool eapol = f->type == 2 && !f->is_protected() && (f->subtype & 0x4) == 0 &&
                         air::ReadLlcSnap(f->body, f->body_len, &ethertype, &offset) &&
                         ethertype == air::kEthertypeEapol;
      if (eapol) {
        t.eapol++;
        t.last_eapol_100ns = r.time_100ns;
        name = "EAPOL";
      } else {
        t.other++;
        name = f->is_protected() ? "data(protected)" : "data";
      }
    }
    t.sequence += t.sequence.empty() ? "" : " ";
    t.sequence += name;
  }
  return t;
}

struct Outcome {
  double complete_ms = 0;  // simulated time from the task to CONNECT_COMPLETE (seen after a 1-ms step)
  double keys_ms = 0;      // ... to the handshake's last message on the air (the completion's, for an open network)
  Tally at_complete, at_keys;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;  // the completion's
};

std::map<std::string, Outcome>& Table() {
  static std::map<std::string, Outcome> table;
  return table;
}

// One station adapter, its port, data path and access point, up to the candidate the platform's scan found.
class Road {
 public:
  explicit Road(const Kind& kind) : kind_(kind), peer_(Options()) {}
  ~Road() { Down(); }

  bool Up() {
    if (!NT_SUCCESS(peer_.Load()) || peer_.AllocateAdapter() != NDIS_STATUS_SUCCESS ||
        peer_.OpenAdapter() != NDIS_STATUS_SUCCESS)
      return false;
    opened_ = true;
    auto* adapter = (PADAPTER)peer_.AdapterContext();
    if (Hw11AllocateMacAddr((PNIC)adapter->pNic, adapter->DefaultStationMacAddress) != NDIS_STATUS_SUCCESS)
      return false;
    auto reg = vk::ndis::CurrentRegistration();
    wdi_ = std::make_unique<host::WdiPeer>(peer_.AdapterContext(), reg->miniport.OidRequestHandler,
                                           reg->miniport.DirectOidRequestHandler);
    WDI_CREATE_PORT_PARAMETERS create{};
    create.OperationModeMask = 0x1;
    if (wdi_->SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status != NDIS_STATUS_SUCCESS) return false;
    auto* port = (PMP_PORT)adapter->PortList[0];
    if (port == nullptr) return false;
    std::memcpy(sta_.data(), port->CurrentMacAddress, 6);
    dp_ = std::make_unique<host::DataPathPlatform>();
    if (dp_->Initialize(peer_.AdapterContext()) != NDIS_STATUS_SUCCESS || dp_->Start() != NDIS_STATUS_SUCCESS)
      return false;
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), 0);
    dp_->ResumeReceive();
    air::ApConfig c;
    c.ssid = "vk-bench";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
    c.channel = air::Channel::Of(6);
    c.security = kind_.security;
    if (kind_.security != air::Security::Open) c.passphrase = kPassphrase;
    ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
    found_ = host::ScanChannel(peer_, *wdi_, 6);
    return !found_.empty() && std::memcmp(found_[0].entry.Bssid, c.bssid.data(), 6) == 0;
  }

  // The connect task and the world run in 1-ms steps until the completion and, for a protected network, the
  // supplicant's keys (at most 5 s).
  bool Connect(Outcome* out) {
    host::RunWorld(peer_, 10, 10);
    peer_.world().air().ClearHistory();
    WDI_SSID_ENTRY ssid{(PUCHAR)ap_->config().ssid.data(), (ULONG)ap_->config().ssid.size()};
    ULONG auth = kind_.auth, cipher = kind_.cipher;
    WDI_CONNECT_PARAMETERS params = host::ConnectParameters(&ssid, &auth, &cipher, &found_[0].entry);
    params.Settings.MfpEnabled = kind_.mfp ? 1 : 0;
    const uint64_t start = vk::kernel::Now100ns();
    if (wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params).status != NDIS_STATUS_SUCCESS) return false;
    const bool secure = kind_.security != air::Security::Open;
    bool completed = false;
    auto since = [&] { return (double)(vk::kernel::Now100ns() - start) / 10000.0; };
    for (ULONG t = 0; t < 5000; t++) {
      host::RunWorld(peer_, 1, 1, [&] {
        if (supplicant_) supplicant_->Poll();
      });
      if (secure && !supplicant_ && host::CountIndications(*wdi_, host::kAssociationResultIndication) != 0) {
        host::SupplicantConfig sc;
        if (!host::SupplicantForAssociation(*wdi_, sta_, *ap_, kPassphrase, kind_.mfp, &sc)) return false;
        supplicant_ = std::make_unique<host::OsSupplicant>(*dp_, sc, host::WdiKeyPlumbing(*wdi_, 0));
        supplicant_->Poll();
      }
      if (!completed && host::CountIndications(*wdi_, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) != 0) {
        completed = true;
        out->complete_ms = since();
        out->at_complete = Count(peer_.world().air().History(), sta_, ap_->config().bssid);
        for (const auto& i : wdi_->Indications())
          if (i.code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) out->status = (NDIS_STATUS)i.header.Status;
      }
      if (completed && (!secure || (supplicant_ && supplicant_->connected()))) {
        out->at_keys = Count(peer_.world().air().History(), sta_, ap_->config().bssid);
        // The supplicant waits for each answer to leave on the host's side; the clock may run on meanwhile (every
        // kernel thread idle), so the handshake's end is read from the air.
        out->keys_ms = secure ? (double)(out->at_keys.last_eapol_100ns - start) / 10000.0 : out->complete_ms;
        return out->status == NDIS_STATUS_SUCCESS;
      }
    }
    return false;
  }

  void Down() {
    supplicant_.reset();
    ap_.reset();
    if (wdi_) {
      host::RunWorld(peer_, 20, 10);
      WDI_DELETE_PORT_PARAMETERS del{0, 0};
      if (!wdi_->TaskOutstanding()) wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    }
    if (dp_) {
      dp_->Stop();
      dp_->Deinitialize();
      dp_.reset();
    }
    wdi_.reset();
    if (opened_) {
      peer_.CloseAdapter();
      peer_.FreeAdapter();
      peer_.Unload();
      opened_ = false;
    }
  }

 private:
  static host::PeerOptions Options() {
    host::PeerOptions options;
    options.traceSession = false;
    options.traceLevel = 1;
    return options;
  }

  const Kind& kind_;
  host::PlatformPeer peer_;
  bool opened_ = false;
  std::unique_ptr<host::WdiPeer> wdi_;
  std::unique_ptr<host::DataPathPlatform> dp_;
  std::unique_ptr<air::AccessPoint> ap_;
  std::unique_ptr<host::OsSupplicant> supplicant_;
  std::vector<host::ScannedBss> found_;
  air::Mac sta_{};
};

void BM_Connect(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  state.SetLabel(kind.name);
  Outcome last;
  unsigned connects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto road = std::make_unique<Road>(kind);
    if (!road->Up()) {
      state.SkipWithError("the station or the access point did not come up");
      break;
    }
    Outcome o;
    state.ResumeTiming();
    const bool ok = road->Connect(&o);
    state.PauseTiming();
    road.reset();
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the connect did not complete");
      break;
    }
    last = o;
    connects++;
  }
  if (connects == 0) return;
  Table()[kind.name] = last;
  state.counters["sim_ms_to_complete"] = last.complete_ms;
  state.counters["sim_ms_to_keys"] = last.keys_ms;
  state.counters["probe"] = last.at_keys.probe;
  state.counters["auth"] = last.at_keys.auth;
  state.counters["assoc"] = last.at_keys.assoc;
  state.counters["eapol"] = last.at_keys.eapol;
  state.counters["action"] = last.at_keys.action;
  state.counters["other"] = last.at_keys.other;
  state.counters["frames_to_complete"] = last.at_complete.exchanged();
  state.counters["frames_to_keys"] = last.at_keys.exchanged();
  state.counters["retries"] = last.at_keys.retries;
  state.counters["acks"] = last.at_keys.acks;
  state.counters["minimum"] = kind.minimum;
}
BENCHMARK(BM_Connect)->ArgName("kind")->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond);

void PrintTable() {
  if (Table().empty()) return;
  std::printf("\nConnect task to its completion (C) and to the 4-way handshake's last message (K): simulated time and the "
              "frames to or from the station (first attempts; acknowledgements and beacons apart)\n");
  std::printf("%-24s %5s %5s | %5s %5s %5s %5s %6s %5s | %7s %7s %7s | %7s %5s %7s\n", "access point", "C ms", "K ms",
              "probe", "auth", "assoc", "eapol", "action", "other", "C total", "K total", "minimum", "retries", "acks",
              "beacons");
  for (const Kind& kind : kKinds) {
    auto it = Table().find(kind.name);
    if (it == Table().end()) continue;
    const Outcome& o = it->second;
    const Tally& k = o.at_keys;
    std::printf("%-24s %5.0f %5.1f | %5u %5u %5u %5u %6u %5u | %7u %7u %7u | %7u %5u %7u\n", kind.name, o.complete_ms,
                o.keys_ms, k.probe, k.auth, k.assoc, k.eapol, k.action, k.other, o.at_complete.exchanged(),
                k.exchanged(), kind.minimum, k.retries, k.acks, k.beacons);
  }
  for (const Kind& kind : kKinds) {
    auto it = Table().find(kind.name);
    if (it != Table().end()) std::printf("%-24s %s\n", kind.name, it->second.at_keys.sequence.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
