// The receive path: dispatch to handlers and the OS table, duplicates, defragmentation with its bound, A-MSDU,
// the privacy filter with the exemption list, decapsulation.
#include <cstdarg>

#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/core/vap.h"
#include "umac/mgmt/rx_input.h"

namespace {

struct Delivered {
  ULONG type, subtype;
  Bytes bytes;
};
std::vector<Delivered>* g_delivered;

void os_receive_data(void* ctx, ...) {
  va_list ap;
  va_start(ap, ctx);
  mgmt_buf* b = va_arg(ap, mgmt_buf*);
  ULONG type = va_arg(ap, ULONG);
  ULONG subtype = va_arg(ap, ULONG);
  va_end(ap);
  g_delivered->push_back({type, subtype, Bytes(b->data, b->data + b->length)});
  mgmt_buf_free(b);
}

// A privacy-exemption entry as the port layer stores it (ether type in network byte order).
void set_exemption(ieee80211_vap* vap, ULONG index, USHORT ether_type, ULONG action, ULONG packet_type) {
  ieee80211_privacy_exemption e{(USHORT)((ether_type >> 8) | (ether_type << 8)), action, packet_type};
  std::memcpy(vap->iv_exemptions[index], &e, sizeof(e));
}

struct RxInput : StackStandin {
  ieee80211_os_event_table os{};
  std::vector<Delivered> delivered;
  const char* ap_addr = "020000000009";

  void SetUp() override {
    StackStandin::SetUp();
    g_delivered = &delivered;
    os.os_receive_data = os_receive_data;
    vap.iv_evtable = &os;
    vap.iv_opmode = IEEE80211_M_STA;
    Bytes ap = hex(ap_addr);
    world.RemoveNode(&bss);  // back in the table under the access point's address
    world.InsertNode(&bss, &vap, ap.data());
    std::memcpy(bss.ni_bssid, ap.data(), 6);
    bss.ni_flags |= IEEE80211_NODE_AUTH;
  }
  // A frame from the access point to this station: management (no DS) or data (From DS, source in address 3).
  Bytes from_ap(UCHAR fc0, UCHAR fc1, USHORT seq, const Bytes& body, int tid = -1) {
    Bytes f = {fc0, fc1, 0, 0};
    f.insert(f.end(), vap.iv_myaddr, vap.iv_myaddr + 6);
    Bytes ap = hex(ap_addr);
    f.insert(f.end(), ap.begin(), ap.end());
    if ((fc0 & 0x0C) == 0x08) {
      Bytes src = hex("0a0b0c0d0e0f");
      f.insert(f.end(), src.begin(), src.end());
    } else {
      f.insert(f.end(), ap.begin(), ap.end());
    }
    f.push_back((UCHAR)seq);
    f.push_back((UCHAR)(seq >> 8));
    if (tid >= 0) {
      f.push_back((UCHAR)tid);
      f.push_back(0);
    }
    f.insert(f.end(), body.begin(), body.end());
    return f;
  }
  mgmt_rx_status status{};  // received on the world's channel, without a signal
  int input(const Bytes& f, ieee80211_node* ni = nullptr) {
    status.rs_chan = &chan;
    return ieee80211_input(ni ? ni : &bss, rx(f), &status);
  }
  static Bytes ip_payload(const char* tail) {
    Bytes b = hex("aaaa03000000 0800");
    Bytes t = hex(tail);
    b.insert(b.end(), t.begin(), t.end());
    return b;
  }
};

TEST_F(RxInput, BeaconReachesItsHandlerAndTheOsTable) {
  static int hits;
  hits = 0;
  ieee80211_register_mgmt_handler(&vap, nullptr, [](ieee80211_node*, const UCHAR*, ULONG, void*) { hits++; }, 0x80);
  EXPECT_EQ(input(from_ap(0x80, 0, 0x100, hex("0000000000000000 6400 0104 0000 010182"))), 0);
  EXPECT_EQ(hits, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "beacon");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].type, 0u);
  EXPECT_EQ(delivered[0].subtype, 0x80u);
  // A beacon of another BSS is counted and dropped by the station check (run while beacons are watched); its scan
  // entry is refreshed all the same.
  calls.clear();
  ic.ic_bmiss_processing = 1;
  Bytes other = from_ap(0x80, 0, 0x110, hex("0000000000000000 6400 0104 0000 010182"));
  other[10] = 0x33;  // sent by another BSS
  input(other);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(vap.iv_stats.is_rx_wrongbss, 1u);
  EXPECT_EQ(calls, std::vector<std::string>{"beacon"}) << "its entry was stored";
}

TEST_F(RxInput, ShortFramesAndNotRunning) {
  EXPECT_EQ(input(Bytes(9, 0)), MGMT_RX_TOO_SHORT);
  EXPECT_EQ(input(Bytes{0x80, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}), MGMT_RX_TOO_SHORT);  // header cut
  Bytes v1 = from_ap(0x81, 0, 0x100, hex("0000"));
  EXPECT_EQ(input(v1), 0);  // protocol version 1: dropped, not read
  EXPECT_EQ(vap.iv_stats.is_rx_discard, 1u);
  vap.iv_flags_ext2 = 0;  // neither active nor running
  input(from_ap(0x80, 0, 0x100, hex("0000000000000000 6400 0104 0000 010182")));
  EXPECT_TRUE(delivered.empty());
  EXPECT_NE(note().find("not active"), std::string::npos);
  // An offload scan that wants frames lets them in.
  SetScanning(true);
  input(from_ap(0x80, 0, 0x110, hex("0000000000000000 6400 0104 0000 010182")));
  EXPECT_EQ(delivered.size(), 1u);
  SetScanning(false);
  vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_CONNECTED | IEEE80211_FEXT2_VAP_READY;
  // Null data is counted and goes nowhere.
  input(from_ap(0x48, 0x02, 0x120, {}));
  EXPECT_EQ(vap.iv_stats.is_rx_nulldata, 1u);
  EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(RxInput, RetriedCopiesAreDropped) {
  Bytes f = from_ap(0x80, 0x08, 0x230, hex("0000000000000000 6400 0104 0000 010182"));
  input(from_ap(0x80, 0x00, 0x230, hex("0000000000000000 6400 0104 0000 010182")));
  input(f);
  input(f);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(vap.iv_stats.is_rx_dup, 2u);
  EXPECT_EQ(vap.iv_stats.is_rx_dup2, 1u);
  // QoS data: the same sequence control on another TID is no duplicate.
  Bytes body = ip_payload("45000000");
  input(from_ap(0x88, 0x02, 0x400, body, 5));
  input(from_ap(0x88, 0x0A, 0x400, body, 5));
  input(from_ap(0x88, 0x0A, 0x400, body, 6));
  size_t data = 0;
  for (auto& d : delivered) data += d.type == 8;
  EXPECT_EQ(data, 2u);
  EXPECT_EQ(ic.ic_dup_tid_high, 3u);
}

TEST_F(RxInput, FragmentsReassembleIntoOneFrame) {
  Bytes p0 = ip_payload("4500"), p1 = hex("11223344"), p2 = hex("5566");
  input(from_ap(0x08, 0x06, 0x500, p0));  // fragment 0, more fragments
  input(from_ap(0x08, 0x06, 0x501, p1));
  EXPECT_TRUE(delivered.empty());
  input(from_ap(0x08, 0x02, 0x502, p2));  // last
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].type, 8u);
  EXPECT_EQ(delivered[0].bytes, hex("020000000001 0a0b0c0d0e0f 0800 4500 11223344 5566"));
  // Counted once: the vap's unicast record, the radio's record of the current phy mode, the node.
  EXPECT_EQ(vap.iv_stats.is_rx_data[0], 1u);
  EXPECT_EQ(ic.ic_phy_stats[ic.ic_curmode].rx_frames, 1u);
  EXPECT_EQ(bss.ni_rx_frames, 1u);
  // A fragment 1 alone is freed; a gap drops the train.
  input(from_ap(0x08, 0x06, 0x511, p1));
  input(from_ap(0x08, 0x06, 0x520, p0));
  input(from_ap(0x08, 0x02, 0x522, p2));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(bss.ni_rxfrag, nullptr);
}

TEST_F(RxInput, TkipFragmentsDecryptOneByOneAndTheMicIsCheckedOnTheWhole) {
  ASSERT_TRUE(world.SetPairwiseKey(&bss, IEEE80211_CIPHER_TKIP));
  // The MSDU with its Michael MIC, cut into two fragments, each sealed on its own.
  Bytes msdu = world.WithMic(&bss, from_ap(0x08, 0x02, 0x800, ip_payload("4500 0102030405060708")));
  ASSERT_EQ(msdu.size(), 24u + 18u + 8u);
  auto fragment = [&](const Bytes& whole, ULONG from, ULONG to, USHORT seq, bool more) {
    Bytes f(whole.begin(), whole.begin() + 24);
    f[1] = (UCHAR)(0x42 | (more ? 0x04 : 0));  // From-DS, protected
    f[22] = (UCHAR)seq;
    f[23] = (UCHAR)(seq >> 8);
    f.insert(f.end(), whole.begin() + from, whole.begin() + to);
    return mgmt_test::MgmtWorld::Protect(&bss, f, false);
  };
  input(fragment(msdu, 24, 40, 0x800, true));
  EXPECT_TRUE(delivered.empty());
  input(fragment(msdu, 40, (ULONG)msdu.size(), 0x801, false));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].bytes, hex("020000000001 0a0b0c0d0e0f 0800 4500 0102030405060708"));
  // A MIC broken in the second fragment: both fragments decrypt, the whole is dropped.
  Bytes broken = world.WithMic(&bss, from_ap(0x08, 0x02, 0x810, ip_payload("4500 0102030405060708")));
  broken.back() ^= 0x01;
  input(fragment(broken, 24, 40, 0x810, true));
  input(fragment(broken, 40, (ULONG)broken.size(), 0x811, false));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(DebugLinesWith("demic error"), 1);
  EXPECT_EQ(bss.ni_rxfrag, nullptr);
}

// The fragments of one frame agree on protection and key: a plaintext fragment never joins protected ones (on a
// vap that takes protected frames only, such a mix would pass as protected), and a key installed between two
// fragments ends the train.
TEST_F(RxInput, FragmentsOfOneFrameAgreeOnProtectionAndKey) {
  ASSERT_TRUE(world.SetPairwiseKey(&bss, IEEE80211_CIPHER_AES_CCM));
  vap.iv_flags |= IEEE80211_F_DROPUNENC;
  auto sealed = [&](UCHAR fc1, USHORT seq, const Bytes& body) {
    return mgmt_test::MgmtWorld::Protect(&bss, from_ap(0x08, (UCHAR)(fc1 | MGMT_FC1_PROTECTED), seq, body));
  };
  const Bytes p0 = ip_payload("4500"), p1 = hex("11223344");
  input(sealed(0x06, 0x500, p0));
  input(sealed(0x02, 0x501, p1));
  ASSERT_EQ(delivered.size(), 1u);  // both protected: one frame
  EXPECT_EQ(delivered[0].bytes, hex("020000000001 0a0b0c0d0e0f 0800 4500 11223344"));
  input(from_ap(0x08, 0x06, 0x510, p0));  // plaintext, then protected
  input(sealed(0x02, 0x511, p1));
  input(sealed(0x06, 0x520, p0));  // protected, then plaintext
  input(from_ap(0x08, 0x02, 0x521, p1));
  EXPECT_EQ(delivered.size(), 1u);
  input(sealed(0x06, 0x530, p0));
  ASSERT_TRUE(world.SetPairwiseKey(&bss, IEEE80211_CIPHER_AES_CCM, 0x40));  // a new key comes
  input(sealed(0x02, 0x531, p1));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(bss.ni_rxfrag, nullptr);
  // The key installed on another thread while fragment 0 is decrypted: here from the OS table's look at the frame,
  // which comes between decryption and reassembly. Fragment 0 is of the old key, fragment 1 of the new.
  static RxInput* self_;
  static bool install_now;
  self_ = this;
  install_now = true;
  os.os_receive_mgmt = [](void*, void*, ULONG type, ULONG, void*) {
    if (type == MGMT_FTYPE_DATA && install_now) {
      install_now = false;
      EXPECT_TRUE(self_->world.SetPairwiseKey(&self_->bss, IEEE80211_CIPHER_AES_CCM, 0x70));
    }
    return 0;
  };
  input(sealed(0x06, 0x540, p0));
  EXPECT_FALSE(install_now);
  input(sealed(0x02, 0x541, p1));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(bss.ni_rxfrag, nullptr);
  os.os_receive_mgmt = nullptr;
}

TEST_F(RxInput, DataDirectionsWdsAndFourAddressFrames) {
  // A station takes From-DS data; To-DS is refused, four-address frames need WDS.
  input(from_ap(0x08, 0x01, 0x900, ip_payload("45")));
  EXPECT_EQ(note(), "Invalid dir 0x1\n");
  Bytes four = from_ap(0x08, 0x03, 0x910, {});
  Bytes a4 = hex("02000000004c");
  four.insert(four.end(), a4.begin(), a4.end());
  Bytes payload = ip_payload("45");
  four.insert(four.end(), payload.begin(), payload.end());
  input(four);
  EXPECT_EQ(note(), "4-address data WDS not enabled\n");
  EXPECT_TRUE(delivered.empty());
  // With WDS: a four-address frame relayed by a node other than the BSS makes the station behind address 4 leave.
  vap.iv_flags_ext |= IEEE80211_FEXT_WDS;
  ieee80211_node* behind = ieee80211_alloc_node(&ic.ic_sta, &vap, a4.data());
  ASSERT_NE(behind, nullptr);
  std::memcpy(peer.ni_bssid, bss.ni_bssid, 6);
  four[22] = 0x20;  // a fresh sequence number
  input(four, &peer);
  EXPECT_EQ(peer.ni_wds_peer, 1);  // it sent a four-address frame
  EXPECT_EQ(behind->ni_table, nullptr);
  EXPECT_EQ(ieee80211_find_node(&ic.ic_sta, a4.data()), nullptr);
  ieee80211_free_node(behind);
  // A WDS link: address 1 must be the BSS's; data shorter than four addresses is cut.
  vap.iv_opmode = IEEE80211_M_WDS;
  Bytes wrong = four;
  wrong[4] = 0x06;
  wrong[22] = 0x30;
  input(wrong);
  EXPECT_EQ(note(), "*** WDS *** WDS ADDR1 06:00:00:00:00:01, BSSID 02:00:00:00:00:09\n");
  ULONG shorts = vap.iv_stats.is_rx_tooshort;
  input(Bytes(four.begin(), four.begin() + 28));
  EXPECT_EQ(vap.iv_stats.is_rx_tooshort, shorts + 1);
}

TEST_F(RxInput, TheOsTableMayDropADataFrameBeforeReassembly) {
  static int seen;
  static int verdict;
  seen = 0;
  verdict = 1;
  os.os_receive_mgmt = [](void*, void*, ULONG type, ULONG, void*) {
    if (type == 8) ++seen;
    return verdict;
  };
  input(from_ap(0x08, 0x02, 0x950, ip_payload("45")));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(delivered.empty());
  verdict = 0;
  input(from_ap(0x08, 0x02, 0x960, ip_payload("45")));
  EXPECT_EQ(delivered.size(), 1u);
  // For management frames the answer does not count.
  verdict = 1;
  input(from_ap(0x80, 0, 0x970, hex("0000000000000000 6400 0104 0000 010182")));
  EXPECT_EQ(calls.back(), "beacon");
}

TEST_F(RxInput, ControlFramesReachTheAccessPointsRoutineAndTheOsTable) {
  static int ap_calls;
  ap_calls = 0;
  mgmt_stack.recv_ctrl_ap = [](ieee80211_node*, mgmt_buf*, ULONG subtype) {
    if (subtype == 0xA0) ap_calls++;
  };
  Bytes pspoll = hex("a410 01c0 020000000001 020000000002");  // PS-Poll, AID 1, BSSID, transmitter
  input(pspoll, &peer);  // a station ignores it
  EXPECT_EQ(ap_calls, 0);
  vap.iv_opmode = IEEE80211_M_HOSTAP;
  input(pspoll, &peer);
  EXPECT_EQ(ap_calls, 1);
  EXPECT_EQ(vap.iv_stats.is_rx_ctrl, 2u);
  ASSERT_EQ(delivered.size(), 2u);  // both go up as type 4
  EXPECT_EQ(delivered[0].type, 4u);
  EXPECT_EQ(delivered[1].type, 4u);
}

TEST_F(RxInput, ReassemblyIsBounded) {
  Bytes big(1000, 0x42);
  input(from_ap(0x08, 0x06, 0x600, ip_payload("")));
  input(from_ap(0x08, 0x06, 0x601, big));
  input(from_ap(0x08, 0x06, 0x602, big));
  input(from_ap(0x08, 0x06, 0x603, big));  // past the largest frame
  EXPECT_EQ(vap.iv_stats.is_rx_defrag_toobig, 1u);
  EXPECT_EQ(bss.ni_rxfrag, nullptr);
  input(from_ap(0x08, 0x02, 0x604, big));
  EXPECT_TRUE(delivered.empty());
}

TEST_F(RxInput, FragmentAgeing) {
  input(from_ap(0x08, 0x06, 0x700, ip_payload("")));
  ASSERT_NE(bss.ni_rxfrag, nullptr);
  ieee80211_defrag_timeout(&ic.ic_sta, 1000);
  EXPECT_NE(bss.ni_rxfrag, nullptr);  // young enough
  bss.ni_rxfragstamp -= 5000;
  ieee80211_defrag_timeout(&ic.ic_sta, 1000);
  EXPECT_EQ(bss.ni_rxfrag, nullptr);
}

TEST_F(RxInput, ANodeFreedWithAFragmentTrainTakesItAlong) {
  const UCHAR mac[6] = {0x02, 0, 0, 0, 0, 0x44};
  ieee80211_node* sta = ieee80211_alloc_node(&ic.ic_sta, &vap, mac);
  ASSERT_NE(sta, nullptr);
  static ieee80211_channel away;
  away = chan;
  vap.iv_bsschan = &away;  // off the home channel the role checks do not run
  input(from_ap(0x08, 0x06, 0x700, ip_payload("45")), sta);  // fragment 0 of a train
  ASSERT_NE(sta->ni_rxfrag, nullptr);
  EXPECT_EQ(world.pool.Outstanding(), 1);
  ieee80211_sta_leave(sta);
  ieee80211_free_node(sta);  // the last reference
  EXPECT_EQ(world.pool.Outstanding(), 0);
  vap.iv_bsschan = &chan;
}

TEST_F(RxInput, PaddedFourAddressAmsduHandedUpAs80211StaysInsideTheFrame) {
  // WDS on, 802.11 delivery, a radio that pads headers: the QoS control goes before the split, and the split must
  // take the header as it then is (30 bytes), not padded again to 32.
  vap.iv_flags_ext |= IEEE80211_FEXT_WDS;
  vap.iv_deliver_80211 = 1;
  ic.ic_state_flags |= IEEE80211_STATE_HDR_PAD;
  auto four = [&](USHORT seq, const Bytes& body) {
    Bytes f = {0x88, 0x03, 0, 0};
    f.insert(f.end(), vap.iv_myaddr, vap.iv_myaddr + 6);
    f.insert(f.end(), bss.ni_bssid, bss.ni_bssid + 6);
    Bytes rest = hex("020000000001");  // address 3
    f.insert(f.end(), rest.begin(), rest.end());
    f.push_back((UCHAR)seq);
    f.push_back((UCHAR)(seq >> 8));
    Bytes a4 = hex("0a0000000005");
    f.insert(f.end(), a4.begin(), a4.end());
    f.push_back(0x80 | 4);  // QoS control: A-MSDU, TID 4 (the 32-byte header needs no padding)
    f.push_back(0);
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  input(four(0x100, hex("00")));  // 33 bytes: nothing behind the header worth a subframe
  EXPECT_TRUE(delivered.empty());
  Bytes msdu = ip_payload("4500 0102");
  Bytes sub = hex("020000000001 0a0000000007");
  sub.push_back(0);
  sub.push_back((UCHAR)msdu.size());
  sub.insert(sub.end(), msdu.begin(), msdu.end());
  input(four(0x110, sub));
  ASSERT_EQ(delivered.size(), 1u);
  const Bytes& out = delivered[0].bytes;
  ASSERT_EQ(out.size(), 30u + msdu.size());
  EXPECT_EQ(out[0], 0x08);  // plain data now
  EXPECT_EQ(Bytes(out.begin() + 30, out.end()), msdu);
}

TEST_F(RxInput, AmsduGivesOneEthernetFramePerSubframe) {
  auto sub = [](const char* da, const char* sa, const Bytes& msdu, bool pad) {
    Bytes s = hex(da);
    Bytes a = hex(sa);
    s.insert(s.end(), a.begin(), a.end());
    s.push_back((UCHAR)(msdu.size() >> 8));
    s.push_back((UCHAR)msdu.size());
    s.insert(s.end(), msdu.begin(), msdu.end());
    while (pad && s.size() % 4 != 0) s.push_back(0);
    return s;
  };
  Bytes m1 = ip_payload("01"), m2 = ip_payload("0203"), m3 = ip_payload("040506");
  Bytes body = sub("020000000001", "0a0000000001", m1, true);
  Bytes s2 = sub("020000000001", "0a0000000002", m2, true);
  Bytes s3 = sub("020000000001", "0a0000000003", m3, false);
  body.insert(body.end(), s2.begin(), s2.end());
  body.insert(body.end(), s3.begin(), s3.end());
  input(from_ap(0x88, 0x02, 0x800, body, 0x80 | 3));
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].bytes, hex("020000000001 0a0000000001 0800 01"));
  EXPECT_EQ(delivered[1].bytes, hex("020000000001 0a0000000002 0800 0203"));
  EXPECT_EQ(delivered[2].bytes, hex("020000000001 0a0000000003 0800 040506"));
  // The second subframe cut short inside its MSDU: only the first comes out.
  delivered.clear();
  Bytes cut = sub("020000000001", "0a0000000001", m1, true);
  Bytes c2 = sub("020000000001", "0a0000000002", m2, true);
  c2.resize(c2.size() - 3);
  cut.insert(cut.end(), c2.begin(), c2.end());
  Bytes c3 = sub("020000000001", "0a0000000003", m3, false);
  cut.insert(cut.end(), c3.begin(), c3.end());
  size_t off = (14 + m1.size() + 3) & ~size_t(3);
  cut[off + 12] = 0;
  cut[off + 13] = (UCHAR)(m2.size() + 30);  // runs past the frame
  input(from_ap(0x88, 0x02, 0x810, cut, 0x80 | 3));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_NE(note().find("Short A-MSDU"), std::string::npos);
}

TEST_F(RxInput, ExemptionPassesEapolUntilThePairwiseKey) {
  bss.ni_flags &= ~IEEE80211_NODE_AUTH;
  vap.iv_exemption_count = 1;
  set_exemption(&vap, 0, 0x888E, 1, 2);
  Bytes eapol = hex("aaaa03000000 888e 0103005f");
  Bytes ip = ip_payload("4500");
  input(from_ap(0x08, 0x02, 0x900, eapol));
  input(from_ap(0x08, 0x02, 0x910, ip));  // not authorized yet: dropped
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(Bytes(delivered[0].bytes.begin() + 12, delivered[0].bytes.begin() + 14), hex("888e"));
  EXPECT_EQ(vap.iv_stats.is_rx_unauth, 1u);
  bss.ni_ucastkey.wk_valid = 1;
  input(from_ap(0x08, 0x02, 0x920, eapol));
  EXPECT_EQ(delivered.size(), 1u);
  // Action 0: only unprotected frames pass.
  set_exemption(&vap, 0, 0x888E, 0, 2);
  mgmt_buf* b = rx(from_ap(0x08, 0x42, 0x930, eapol));
  EXPECT_EQ(ieee80211_check_privacy_filters(&bss, b, 0), 1);
  mgmt_buf_free(b);
  // Drop-unencrypted without an exemption.
  vap.iv_exemption_count = 0;
  vap.iv_flags |= IEEE80211_F_DROPUNENC;
  bss.ni_flags |= IEEE80211_NODE_AUTH;
  input(from_ap(0x08, 0x02, 0x940, ip));
  EXPECT_EQ(vap.iv_stats.is_rx_unencrypted, 1u);
  // The radio's IBSS option opens the port of IBSS vaps only.
  vap.iv_flags &= ~IEEE80211_F_DROPUNENC;
  bss.ni_flags &= ~IEEE80211_NODE_AUTH;
  ic.ic_ibss_option = 1;
  mgmt_buf* from_unauthorized = rx(from_ap(0x08, 0x02, 0x950, ip));
  EXPECT_EQ(ieee80211_check_privacy_filters(&bss, from_unauthorized, 0), 1);
  vap.iv_opmode = IEEE80211_M_IBSS;
  EXPECT_EQ(ieee80211_check_privacy_filters(&bss, from_unauthorized, 0), 0);
  mgmt_buf_free(from_unauthorized);
}

TEST_F(RxInput, DecapsulationForms) {
  struct {
    const char* payload;
    const char* eth;
  } cases[] = {
      {"aaaa03000000 0800 45", "020000000001 0a0b0c0d0e0f 0800 45"},
      {"aaaa030000f8 80f3 01", "020000000001 0a0b0c0d0e0f 80f3 01"},
      {"aaaa03000000 80f3 01", "020000000001 0a0b0c0d0e0f 0009 aaaa0300000080f301"},
      {"e0e003ff", "020000000001 0a0b0c0d0e0f 0004 e0e003ff"},
  };
  for (const auto& c : cases) {
    mgmt_buf* b = rx(from_ap(0x08, 0x02, 0x100, hex(c.payload)));
    b = ieee80211_decap(&vap, b, 24);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Bytes(b->data, b->data + b->length), hex(c.eth)) << c.payload;
    mgmt_buf_free(b);
  }
}

// A vap that is not up but scans takes frames from senders it has no node for (the beacons of new networks), by
// the same rule as frames with a node.
TEST_F(RxInput, AScanningVapTakesFramesFromUnknownSenders) {
  vap.iv_flags_ext2 = 0;  // not running
  Bytes beacon = from_ap(0x80, 0, 0x100, hex("0000000000000000 6400 0104 0000 010182"));
  status.rs_chan = &chan;
  beacon[15] = 0x77;  // a network we have not heard yet
  EXPECT_EQ(ieee80211_input_all(&ic, rx(beacon), &status), -1);  // not scanning: nobody takes it
  SetScanning(true);
  beacon[22] = 0x20;
  EXPECT_EQ(ieee80211_input_all(&ic, rx(beacon), &status), 0);
  EXPECT_EQ(calls, std::vector<std::string>{"beacon"});
  SetScanning(false);
}

TEST_F(RxInput, FramesWithoutANode) {
  static ieee80211_vap ap;
  static ieee80211_node ap_bss;
  ap = {};
  ap_bss = {};
  AddVap(&ap, IEEE80211_M_HOSTAP, bss.ni_bssid);
  ap.iv_evtable = &os;
  ap.iv_bss = &ap_bss;
  world.InsertNode(&ap_bss, &ap, bss.ni_bssid);
  std::memcpy(ap_bss.ni_bssid, bss.ni_bssid, 6);
  // A broadcast deauthentication reaches the access point only.
  Bytes f = from_ap(0xC0, 0, 0x100, hex("0300"));
  std::memset(f.data() + 4, 0xFF, 6);
  EXPECT_EQ(ieee80211_input_all(&ic, rx(f), nullptr), 0);
  EXPECT_EQ(delivered.size(), 1u);
  vap.iv_flags_ext2 |= IEEE80211_FEXT2_VAP_DELETED;  // no vap left to take frames
  ap.iv_flags_ext2 |= IEEE80211_FEXT2_VAP_DELETED;
  EXPECT_EQ(ieee80211_input_all(&ic, rx(f), nullptr), -1);
}

}  // namespace

namespace {

TEST_F(RxInput, BeaconMissClearPowerSaveAnd80211Delivery) {
  static int resets;
  resets = 0;
  mgmt_stack.mlme_sta_reset_bmiss = [](ieee80211_vap*) { resets++; };
  ic.ic_bmiss_processing = 1;
  vap.iv_bmiss_count = 3;
  input(from_ap(0x80, 0, 0x100, hex("0000000000000000 6400 0104 0000 010182")));
  EXPECT_EQ(vap.iv_bmiss_count, 0u);
  EXPECT_EQ(resets, 1);
  vap.iv_bmiss_count = 2;
  vap.iv_bmiss_hold = 1;
  input(from_ap(0x80, 0, 0x110, hex("0000000000000000 6400 0104 0000 010182")));
  EXPECT_EQ(vap.iv_bmiss_count, 2u);

  // 802.11 delivery: the QoS control goes, the subtype loses its QoS bit.
  vap.iv_deliver_80211 = 1;
  delivered.clear();
  input(from_ap(0x88, 0x02, 0x200, ip_payload("45"), 5));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].bytes.size(), 24u + 9u);
  EXPECT_EQ(delivered[0].bytes[0], 0x08);

  // An access point hears a station's power-management bit change.
  static int ps_calls;
  ps_calls = 0;
  mgmt_stack.radio_node_pwrsave = [](ieee80211_node*, int) { ps_calls++; };
  mgmt_stack.mlme_node_pwrsave = mgmt_stack_production.mlme_node_pwrsave;  // the MLME keeps the node's flag
  vap.iv_opmode = IEEE80211_M_HOSTAP;
  vap.iv_deliver_80211 = 0;
  ic.ic_bmiss_processing = 0;
  Bytes act = from_ap(0xD0, 0x10, 0x300, hex("0400"));
  std::memcpy(act.data() + 16, vap.iv_myaddr, 6);
  input(act, &peer);
  EXPECT_EQ(peer.ni_pwrsave, 1);
  EXPECT_EQ(ps_calls, 1);
  // A null-data frame without the bit (its subtype bits read like a probe request's) wakes the station; off the
  // home channel, where the access point's role check does not drop data.
  static ieee80211_channel away;
  away = chan;
  ic.ic_curchan = &away;
  Bytes null_data = from_ap(0x48, 0x01, 0x310, {});
  input(null_data, &peer);
  ic.ic_curchan = &chan;
  EXPECT_EQ(peer.ni_pwrsave, 0);
  EXPECT_EQ(ps_calls, 2);
}

TEST_F(RxInput, IbssToDsFrameLosesItsDsBits) {
  vap.iv_opmode = IEEE80211_M_IBSS;
  ic.ic_ibss_option = 1;
  ic.ic_bmiss_processing = 0;
  ieee80211_channel away = chan;
  ic.ic_curchan = &away;  // off the home channel no role check runs
  Bytes f = from_ap(0x08, 0x01, 0x100, ip_payload("45"));
  // address 1 the BSSID, address 3 this station: swapped into a frame without DS bits.
  std::memcpy(f.data() + 16, vap.iv_myaddr, 6);
  std::memcpy(f.data() + 4, bss.ni_bssid, 6);
  vk::kernel::AdvanceMs(5);
  input(f);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(Bytes(delivered[0].bytes.begin(), delivered[0].bytes.begin() + 6), hex("020000000001"));
  EXPECT_EQ(bss.ni_last_data, 5u);  // the peer's last data, stamped
}

}  // namespace

namespace {

struct Event {
  ULONG event, value;
};
std::vector<Event>* g_events;

TEST_F(RxInput, InputEvents) {
  std::vector<Event> events;
  g_events = &events;
  auto record = [](ieee80211_vap*, ULONG e, const UCHAR*, ieee80211_node*, ULONG v, void*) {
    g_events->push_back({e, v});
  };
  ASSERT_EQ(ieee80211_vap_register_input_event(&vap, 0x1 | 0x2 | 0x4 | 0x800, record, nullptr), 0);
  ASSERT_EQ(ieee80211_vap_register_input_event(&vap, 0x20 | 0x80, record, nullptr), 0);
  for (int i = 2; i < 16; ++i) ASSERT_EQ(ieee80211_vap_register_input_event(&vap, 0x8000, record, nullptr), 0);
  EXPECT_EQ(ieee80211_vap_register_input_event(&vap, 0x1, record, nullptr), MGMT_STATUS_NO_RESOURCES);
  input(from_ap(0x80, 0, 0x100, hex("0000000000000000 6400 0104 0000 010182")));
  input(from_ap(0x08, 0x22, 0x110, ip_payload("45")));        // unicast with More Data
  Bytes mc = from_ap(0x08, 0x02, 0x120, ip_payload("45"));
  mc[4] = 0x01;                                               // multicast, no More Data
  input(mc);
  input(from_ap(0x88, 0x02, 0x130, ip_payload("45"), 0x10 | 2));  // EOSP
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].event, 0x800u);
  EXPECT_EQ(events[1].event, 0x1u);
  EXPECT_EQ(events[1].value, 1u);
  EXPECT_EQ(events[2].event, 0x2u);
  EXPECT_EQ(events[3].event, 0x1u);
  EXPECT_EQ(events[4].event, 0x4u);
  events.clear();
  vap.iv_opmode = IEEE80211_M_STA;
  ieee80211_send_nulldata(&bss, 1);  // carries the power-management bit: event 0x20
  ieee80211_send_deauth(&peer, 1);   // any other frame: event 0x80
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, 0x20u);
  EXPECT_EQ(events[1].event, 0x80u);
}

}  // namespace
