// 802.11 frames as the simulated air's peers build and read them: addresses, the MAC header, elements, and the
// bodies of the management, control and data frames the peers exchange. Every reader is bounded by the length it
// is given and answers nullopt (or false) for a frame too short for what it claims.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk::air {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

inline constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline bool IsGroup(const Mac& m) { return (m[0] & 1) != 0; }
std::string MacToString(const Mac& m);

// Frame control: type in bits 2-3, subtype in bits 4-7, then the flag bits.
enum FrameType : uint8_t { kMgmt = 0, kCtrl = 1, kData = 2 };
enum MgmtSubtype : uint8_t {
  kAssocReq = 0, kAssocResp = 1, kReassocReq = 2, kReassocResp = 3, kProbeReq = 4, kProbeResp = 5,
  kBeacon = 8, kDisassoc = 10, kAuth = 11, kDeauth = 12, kAction = 13,
};
enum CtrlSubtype : uint8_t { kPsPoll = 10, kAck = 13 };
enum DataSubtype : uint8_t { kDataPlain = 0, kNullData = 4, kQosData = 8, kQosNull = 12 };

inline constexpr uint16_t kFcToDs = 0x0100;
inline constexpr uint16_t kFcFromDs = 0x0200;
inline constexpr uint16_t kFcMoreFragments = 0x0400;
inline constexpr uint16_t kFcRetry = 0x0800;
inline constexpr uint16_t kFcPowerMgmt = 0x1000;
inline constexpr uint16_t kFcMoreData = 0x2000;
inline constexpr uint16_t kFcProtected = 0x4000;

inline constexpr uint16_t FrameControl(FrameType type, uint8_t subtype, uint16_t flags = 0) {
  return static_cast<uint16_t>((type << 2) | (subtype << 4) | flags);
}

// Element ids the peers write or read.
enum ElementId : uint8_t {
  kEidSsid = 0, kEidRates = 1, kEidDsParams = 3, kEidTim = 5, kEidCountry = 7, kEidChallenge = 16, kEidCsa = 37,
  kEidErp = 42, kEidHtCap = 45, kEidRsn = 48, kEidExtRates = 50, kEidMobilityDomain = 54, kEidTimeout = 56,
  kEidHtOp = 61, kEidMmie = 76, kEidExtCap = 127, kEidVhtCap = 191, kEidVhtOp = 192, kEidVendor = 221,
};

// Action categories.
enum ActionCategory : uint8_t { kCategorySaQuery = 8 };
enum SaQueryAction : uint8_t { kSaQueryRequest = 0, kSaQueryResponse = 1 };

// A parsed MAC header. `body` points into the buffer handed to ParseFrame.
struct FrameView {
  uint16_t fc = 0;
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint16_t duration = 0;  // the AID field of a PS-Poll
  Mac a1{}, a2{}, a3{}, a4{};
  uint16_t seq_ctrl = 0;
  bool has_a4 = false;
  bool qos = false;
  uint16_t qos_ctrl = 0;
  size_t header_len = 0;
  const uint8_t* body = nullptr;
  size_t body_len = 0;

  bool to_ds() const { return fc & kFcToDs; }
  bool from_ds() const { return fc & kFcFromDs; }
  bool is_protected() const { return fc & kFcProtected; }
  bool power_mgmt() const { return fc & kFcPowerMgmt; }
  bool more_data() const { return fc & kFcMoreData; }
  uint8_t tid() const { return qos ? (qos_ctrl & 0x0F) : 0; }
};

// Reads the header of a frame without FCS. Control frames: ACK (10 octets, a1 only) and PS-Poll (16, a1 BSSID,
// a2 transmitter); other control subtypes are refused.
std::optional<FrameView> ParseFrame(const uint8_t* frame, size_t len);
inline std::optional<FrameView> ParseFrame(const Bytes& f) { return ParseFrame(f.data(), f.size()); }

// One element of a body: id, and its bytes inside the buffer.
struct Element {
  uint8_t id = 0;
  const uint8_t* data = nullptr;
  uint8_t len = 0;
};
// Walks elements; nullopt when one overruns the buffer.
std::optional<std::vector<Element>> ParseElements(const uint8_t* p, size_t len);
const Element* FindElement(const std::vector<Element>& elements, uint8_t id);
// The vendor element with this OUI and type.
const Element* FindVendorElement(const std::vector<Element>& elements, uint32_t oui, uint8_t type);
void AppendElement(Bytes* out, uint8_t id, const Bytes& data);
// The parts one after the other, in a buffer sized once.
Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts);
void AppendLe16(Bytes* out, uint16_t v);
inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Headers. Sequence numbers go in bits 4-15 of the sequence control.
Bytes MgmtHeader(uint8_t subtype, const Mac& da, const Mac& sa, const Mac& bssid, uint16_t seq, uint16_t flags = 0);
// A data header: QoS data (TID in the QoS control) when `qos`, plain data otherwise. The addresses are given in
// frame order (a1, a2, a3); the direction comes from `flags` (kFcToDs / kFcFromDs).
Bytes DataHeader(bool qos, uint8_t tid, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t seq, uint16_t flags);
Bytes NullDataHeader(const Mac& bssid, const Mac& sta, uint16_t seq, bool power_mgmt);
Bytes PsPoll(uint16_t aid, const Mac& bssid, const Mac& ta);
Bytes AckFrame(const Mac& ra);

// LLC/SNAP encapsulation of an ethertype payload inside a data body.
Bytes LlcSnap(uint16_t ethertype, const Bytes& payload);
// Reads an LLC/SNAP body: the ethertype and where the payload starts.
bool ReadLlcSnap(const uint8_t* body, size_t len, uint16_t* ethertype, size_t* payload_offset);
inline constexpr uint16_t kEthertypeEapol = 0x888E;

// Bodies.
struct AuthBody {
  uint16_t algorithm = 0;
  uint16_t transaction = 0;
  uint16_t status = 0;
};
std::optional<AuthBody> ParseAuth(const uint8_t* body, size_t len);
Bytes AuthBodyBytes(const AuthBody& a);

// Association and reassociation requests share a body after the reassociation's current AP address.
struct AssocRequest {
  uint16_t capability = 0;
  uint16_t listen_interval = 0;
  std::optional<Mac> current_ap;  // reassociation only
  std::vector<Element> elements;
};
std::optional<AssocRequest> ParseAssocRequest(bool reassoc, const uint8_t* body, size_t len);

struct AssocResponse {
  uint16_t capability = 0;
  uint16_t status = 0;
  uint16_t aid = 0;  // without the two top bits
  std::vector<Element> elements;
};
std::optional<AssocResponse> ParseAssocResponse(const uint8_t* body, size_t len);

// Beacons and probe responses: timestamp, interval, capability, elements.
struct BeaconBody {
  uint64_t timestamp = 0;
  uint16_t interval = 0;
  uint16_t capability = 0;
  std::vector<Element> elements;
};
std::optional<BeaconBody> ParseBeacon(const uint8_t* body, size_t len);

// The SSID element's bytes (empty for the wildcard or a missing element).
std::string SsidOf(const std::vector<Element>& elements);

// A P2P group owner's notice of absence (the attribute of its P2P element): one schedule of absences of
// `duration_us` every `interval_us` from `start_us` (TSF, low 32 bits), `count` times (255: until further notice).
struct NoticeOfAbsence {
  uint8_t index = 0;
  uint8_t ctwindow_opps = 0;  // the attribute's second octet: CTWindow (bits 0-6), opportunistic power save (bit 7)
  uint8_t count = 255;
  uint32_t duration_us = 0, interval_us = 0, start_us = 0;
};
// The notice-of-absence attribute (id 12) with one descriptor.
Bytes NoticeOfAbsenceAttribute(const NoticeOfAbsence& noa);
// The first descriptor of the notice of absence in a frame's P2P elements; nullopt without one (or a malformed one).
std::optional<NoticeOfAbsence> FindNoticeOfAbsence(const std::vector<Element>& elements);
// Whether the owner is away at `now_us` (TSF); when it is, `back_us` receives the TSF of its return. A periodic
// schedule that would leave the owner never present is no absence.
bool AbsentAt(const NoticeOfAbsence& noa, uint64_t now_us, uint64_t* back_us);

// Capability bits.
inline constexpr uint16_t kCapEss = 0x0001;
inline constexpr uint16_t kCapPrivacy = 0x0010;
inline constexpr uint16_t kCapShortPreamble = 0x0020;
inline constexpr uint16_t kCapShortSlot = 0x0400;

// Whether the AID's bit is set in a TIM element's partial virtual bitmap.
bool TimHasAid(const Element& tim, uint16_t aid);

// One readable line for a frame, for logs and demonstrations: its kind, then what matters in it ("Beacon net",
// "Authentication seq 2 status 0", "Association Response status 0 aid 1", "Deauthentication reason 3",
// "QoS Data EAPOL", "QoS Data protected", "PS-Poll aid 1", "ACK"...). Unreadable frames are "malformed".
std::string DescribeFrame(const uint8_t* frame, size_t len);
inline std::string DescribeFrame(const Bytes& f) { return DescribeFrame(f.data(), f.size()); }

// Robust management frames: deauthentication, disassociation, and action frames of the robust categories.
bool IsRobustMgmt(const FrameView& f);

}  // namespace vk::air
