/*
 * Turns raw 802.11 octets into structures and builds the same octets back. Reading starts at
 * ParseFrame, which works out the header length and so where the body begins; the body parsers
 * then take their fixed fields off the front and give the rest to ParseElements, whose list the
 * Find functions search. FrameView and Element only point into the caller's buffer, so that buffer
 * must outlive them and stay unmoved. The builders return new buffers, and the header builders
 * leave the body for the caller to append. Nothing here keeps state between calls.
 */
#include "sim/air/dot11.h"

#include <algorithm>
#include <cstdio>

namespace vk::air {

std::string MacToString(const Mac& m) {
  // Seventeen characters of text and the terminating NUL.
  char s[18];
  std::snprintf(s, sizeof(s), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return s;
}

namespace {

Mac ReadMac(const uint8_t* p) {
  Mac m;
  for (int i = 0; i < 6; i++) m[i] = p[i];
  return m;
}

void AppendMac(Bytes* out, const Mac& m) { out->insert(out->end(), m.begin(), m.end()); }

}  // namespace

void AppendLe16(Bytes* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Lengths are checked in steps, each before the octets it covers are read: 10 for the first
// address, 24 for the three-address header, then whatever the optional fields add.
std::optional<FrameView> ParseFrame(const uint8_t* frame, size_t len) {
  if (len < 10) return std::nullopt;
  FrameView f;
  f.fc = Le16(frame);
  f.type = (f.fc >> 2) & 3;
  f.subtype = (f.fc >> 4) & 0xF;
  f.duration = Le16(frame + 2);
  f.a1 = ReadMac(frame + 4);
  if (f.type == kCtrl) {
    if (f.subtype == kAck) {
      f.header_len = 10;
    } else if (f.subtype == kPsPoll && len >= 16) {
      f.a2 = ReadMac(frame + 10);
      f.header_len = 16;
    } else {
      return std::nullopt;
    }
  } else if (f.type == kMgmt || f.type == kData) {
    size_t h = 24;
    if (len < h) return std::nullopt;
    f.a2 = ReadMac(frame + 10);
    f.a3 = ReadMac(frame + 16);
    f.seq_ctrl = Le16(frame + 22);
    // The fourth address exists only when both direction bits are set, and it comes before the QoS
    // control. The header is thus 24 octets for plain data, 26 for QoS data, 30 with four
    // addresses and 32 with both.
    if (f.type == kData && f.to_ds() && f.from_ds()) {
      if (len < h + 6) return std::nullopt;
      f.a4 = ReadMac(frame + h);
      f.has_a4 = true;
      h += 6;
    }
    // Bit 3 of the subtype marks the QoS variants, so a QoS Null (12) has this field just as QoS
    // data (8) does.
    if (f.type == kData && (f.subtype & 0x8)) {
      if (len < h + 2) return std::nullopt;
      f.qos = true;
      f.qos_ctrl = Le16(frame + h);
      h += 2;
    }
    f.header_len = h;
  } else {
    return std::nullopt;
  }
  f.body = frame + f.header_len;
  f.body_len = len - f.header_len;
  return f;
}

std::optional<std::vector<Element>> ParseElements(const uint8_t* p, size_t len) {
  std::vector<Element> out;
  size_t i = 0;
  while (i < len) {
    // The test for two remaining octets must come first: it keeps the length octet inside the
    // buffer and the second subtraction from wrapping below zero. One stray octet at the end fails
    // the whole list, while an empty buffer gives an empty list.
    if (len - i < 2 || len - i - 2 < p[i + 1]) return std::nullopt;
    out.push_back({p[i], p + i + 2, p[i + 1]});
    i += 2 + p[i + 1];
  }
  return out;
}

const Element* FindElement(const std::vector<Element>& elements, uint8_t id) {
  for (const Element& e : elements) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

const Element* FindVendorElement(const std::vector<Element>& elements, uint32_t oui, uint8_t type) {
  for (const Element& e : elements) {
    // Three OUI octets and the type octet are read below, so shorter vendor elements are passed
    // over.
    if (e.id != kEidVendor || e.len < 4) continue;
    uint32_t o = (e.data[0] << 16) | (e.data[1] << 8) | e.data[2];
    if (o == oui && e.data[3] == type) return &e;
  }
  return nullptr;
}

// The length field is one octet, so the caller must keep the data to 255 octets; a longer length
// would be cut to its low eight bits while the data still went out whole.
void AppendElement(Bytes* out, uint8_t id, const Bytes& data) {
  out->push_back(id);
  out->push_back(static_cast<uint8_t>(data.size()));
  out->insert(out->end(), data.begin(), data.end());
}

Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  Bytes out(n);
  auto at = out.begin();
  for (const auto& p : parts) at = std::copy(p.begin(), p.end(), at);
  return out;
}

Bytes MgmtHeader(uint8_t subtype, const Mac& da, const Mac& sa, const Mac& bssid, uint16_t seq, uint16_t flags) {
  Bytes h;
  AppendLe16(&h, FrameControl(kMgmt, subtype, flags));
  AppendLe16(&h, 0);
  AppendMac(&h, da);
  AppendMac(&h, sa);
  AppendMac(&h, bssid);
  // The low four bits are the fragment number, left at 0. Sequence numbers are 12 bits wide, and
  // higher bits fall off in the cast: 0x1001 is written as 0x0010, the same as sequence number 1.
  AppendLe16(&h, static_cast<uint16_t>(seq << 4));
  return h;
}

Bytes DataHeader(bool qos, uint8_t tid, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t seq, uint16_t flags) {
  Bytes h;
  AppendLe16(&h, FrameControl(kData, qos ? kQosData : kDataPlain, flags));
  AppendLe16(&h, 0);
  AppendMac(&h, a1);
  AppendMac(&h, a2);
  AppendMac(&h, a3);
  AppendLe16(&h, static_cast<uint16_t>(seq << 4));
  if (qos) AppendLe16(&h, tid & 0x0F);
  return h;
}

Bytes NullDataHeader(const Mac& bssid, const Mac& sta, uint16_t seq, bool power_mgmt) {
  Bytes h;
  AppendLe16(&h, FrameControl(kData, kNullData, kFcToDs | (power_mgmt ? kFcPowerMgmt : 0)));
  AppendLe16(&h, 0);
  AppendMac(&h, bssid);
  AppendMac(&h, sta);
  AppendMac(&h, bssid);
  AppendLe16(&h, static_cast<uint16_t>(seq << 4));
  return h;
}

Bytes PsPoll(uint16_t aid, const Mac& bssid, const Mac& ta) {
  Bytes h;
  AppendLe16(&h, FrameControl(kCtrl, kPsPoll, kFcPowerMgmt));
  // A PS-Poll carries the AID where other frames have the duration, with the two top bits set: AID
  // 1 goes out as 0xC001. Readers mask with 0x3FFF to get it back.
  AppendLe16(&h, static_cast<uint16_t>(aid | 0xC000));
  AppendMac(&h, bssid);
  AppendMac(&h, ta);
  return h;
}

Bytes AckFrame(const Mac& ra) {
  Bytes h;
  AppendLe16(&h, FrameControl(kCtrl, kAck));
  AppendLe16(&h, 0);
  AppendMac(&h, ra);
  return h;
}

Bytes LlcSnap(uint16_t ethertype, const Bytes& payload) {
  // The temporary header lives until the end of the full expression, so the span over it is still
  // valid while Cat copies.
  return Cat({Bytes{0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<uint8_t>(ethertype >> 8),
                    static_cast<uint8_t>(ethertype)},
              payload});
}

// The ethertype is big-endian, unlike the 802.11 fields around it. The outputs are written only on
// success; a body of exactly 8 octets is accepted and has an empty payload.
bool ReadLlcSnap(const uint8_t* body, size_t len, uint16_t* ethertype, size_t* payload_offset) {
  if (len < 8 || body[0] != 0xAA || body[1] != 0xAA || body[2] != 0x03 || body[3] != 0 || body[4] != 0 ||
      body[5] != 0) {
    return false;
  }
  *ethertype = Be16(body + 6);
  *payload_offset = 8;
  return true;
}

std::optional<AuthBody> ParseAuth(const uint8_t* body, size_t len) {
  if (len < 6) return std::nullopt;
  return AuthBody{Le16(body), Le16(body + 2), Le16(body + 4)};
}

Bytes AuthBodyBytes(const AuthBody& a) {
  Bytes b;
  AppendLe16(&b, a.algorithm);
  AppendLe16(&b, a.transaction);
  AppendLe16(&b, a.status);
  return b;
}

std::optional<AssocRequest> ParseAssocRequest(bool reassoc, const uint8_t* body, size_t len) {
  // Capability and listen interval take 4 octets; a reassociation adds the 6 of the current AP's
  // address before the elements.
  size_t fixed = reassoc ? 10 : 4;
  if (len < fixed) return std::nullopt;
  AssocRequest r;
  r.capability = Le16(body);
  r.listen_interval = Le16(body + 2);
  if (reassoc) r.current_ap = ReadMac(body + 4);
  auto e = ParseElements(body + fixed, len - fixed);
  if (!e) return std::nullopt;
  r.elements = std::move(*e);
  return r;
}

std::optional<AssocResponse> ParseAssocResponse(const uint8_t* body, size_t len) {
  if (len < 6) return std::nullopt;
  AssocResponse r;
  r.capability = Le16(body);
  r.status = Le16(body + 2);
  r.aid = Le16(body + 4) & 0x3FFF;
  auto e = ParseElements(body + 6, len - 6);
  if (!e) return std::nullopt;
  r.elements = std::move(*e);
  return r;
}

std::optional<BeaconBody> ParseBeacon(const uint8_t* body, size_t len) {
  if (len < 12) return std::nullopt;
  BeaconBody b;
  // The timestamp is little-endian, so going from octet 7 down to octet 0 shifts the most
  // significant octet in first.
  for (int i = 7; i >= 0; i--) b.timestamp = (b.timestamp << 8) | body[i];
  b.interval = Le16(body + 8);
  b.capability = Le16(body + 10);
  auto e = ParseElements(body + 12, len - 12);
  if (!e) return std::nullopt;
  b.elements = std::move(*e);
  return b;
}

std::string SsidOf(const std::vector<Element>& elements) {
  const Element* e = FindElement(elements, kEidSsid);
  // Built from pointer and length because an SSID has no terminator and may contain zero octets.
  return e ? std::string(reinterpret_cast<const char*>(e->data), e->len) : std::string();
}

Bytes NoticeOfAbsenceAttribute(const NoticeOfAbsence& noa) {
  // Id 12, then the length 15 in little-endian: index and CTWindow octets plus one 13-octet
  // descriptor (count and three 32-bit times). FindNoticeOfAbsence reads the times in this same
  // order.
  Bytes a = {12, 15, 0, noa.index, noa.ctwindow_opps, noa.count};
  for (uint32_t v : {noa.duration_us, noa.interval_us, noa.start_us})
    for (int i = 0; i < 4; i++) a.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return a;
}

std::optional<NoticeOfAbsence> FindNoticeOfAbsence(const std::vector<Element>& elements) {
  Bytes attrs;  // a P2P element's attributes may run on in the next one
  for (const Element& e : elements)
    if (e.id == 221 && e.len >= 4 && e.data[0] == 0x50 && e.data[1] == 0x6F && e.data[2] == 0x9A && e.data[3] == 9)
      attrs.insert(attrs.end(), e.data + 4, e.data + e.len);
  // Each attribute is an id, a two-octet length and its value. Fewer than three octets left over
  // at the end are ignored, but a value that overruns the joined buffer rejects the notice.
  for (size_t i = 0; i + 3 <= attrs.size();) {
    const size_t n = Le16(&attrs[i + 1]);
    if (i + 3 + n > attrs.size()) return std::nullopt;
    if (attrs[i] == 12) {
      // With at least 15 octets of value, the descriptor at i + 5 (3 of attribute header, 2 of
      // index and CTWindow) can be read to its end. Further descriptors are skipped.
      if (n < 2 + 13) return std::nullopt;
      const uint8_t* d = &attrs[i + 5];
      auto le32 = [](const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); };
      NoticeOfAbsence noa;
      noa.index = attrs[i + 3];
      noa.ctwindow_opps = attrs[i + 4];
      noa.count = d[0];
      noa.duration_us = le32(d + 1);
      noa.interval_us = le32(d + 5);
      noa.start_us = le32(d + 9);
      return noa;
    }
    i += 3 + n;
  }
  return std::nullopt;
}

bool AbsentAt(const NoticeOfAbsence& noa, uint64_t now_us, uint64_t* back_us) {
  // Besides meaning no absence, a zero interval must stop here because it is the divisor below.
  if (noa.count == 0 || noa.duration_us == 0 || noa.interval_us == 0) return false;
  // Periodic absences as long as their interval would leave the owner never present: no schedule a client can
  // honour (its frames would wait for ever), so none is followed. A single absence has no period to fill.
  if (noa.count != 1 && noa.duration_us >= noa.interval_us) return false;
  // The start is the low half of the TSF: the nearest full TSF with that low half.
  uint64_t start = (now_us & ~uint64_t{0xFFFFFFFF}) | noa.start_us;
  // Handles a start from before the low half wrapped: at 0x100000010 with a start of 0xFFFFFFF0,
  // the first guess 0x1FFFFFFF0 is more than half a cycle ahead, so it drops to 0xFFFFFFF0, 0x20
  // before now. The second condition keeps the unsigned subtraction from going below zero.
  if (start > now_us + 0x80000000ull && start >= 0x100000000ull) start -= 0x100000000ull;
  if (now_us < start) return false;
  // The number of whole intervals since the start. With start 1000, interval 100, duration 30 and
  // count 3, time 1215 gives k = 2 and 15 us into the absence, so the return is at 1230; time 1300
  // gives k = 3 and the schedule is over.
  const uint64_t k = (now_us - start) / noa.interval_us;
  if (noa.count != 255 && k >= noa.count) return false;
  const uint64_t into = (now_us - start) % noa.interval_us;
  if (into >= noa.duration_us) return false;
  // Written only when the answer is true; callers that don't need the return time may pass null.
  if (back_us != nullptr) *back_us = now_us + (noa.duration_us - into);
  return true;
}

bool TimHasAid(const Element& tim, uint16_t aid) {
  if (tim.len < 4) return false;
  // Bit 0 is the group traffic flag and is masked off. The other bits hold half of N1, so in place
  // they already read as N1: AID 35 is bit 3 of octet 4, and with a control octet of 0x05 that
  // octet is the first of the bitmap.
  size_t offset = (tim.data[2] & 0xFE);  // N1: the octet the partial bitmap starts at
  size_t octet = aid / 8;
  // AIDs outside the octets sent have no traffic waiting, since a TIM leaves out only zero octets.
  if (octet < offset || octet - offset >= static_cast<size_t>(tim.len - 3)) return false;
  return (tim.data[3 + octet - offset] >> (aid % 8)) & 1;
}

bool IsRobustMgmt(const FrameView& f) {
  if (f.type != kMgmt) return false;
  if (f.subtype == kDeauth || f.subtype == kDisassoc) return true;
  // The category is the first body octet, so a protected action frame must be decrypted before it
  // is judged here.
  if (f.subtype != kAction || f.body_len < 1) return false;
  // Public, HT, unprotected WNM, self-protected, unprotected DMG and vendor-specific actions are not robust.
  switch (f.body[0]) {
    case 4: case 7: case 11: case 15: case 20: case 127:
      return false;
    default:
      return true;
  }
}

std::string DescribeFrame(const uint8_t* frame, size_t len) {
  auto f = ParseFrame(frame, len);
  if (!f) return "malformed";
  // ParseFrame accepts only two control subtypes, so what is not an ACK is a PS-Poll.
  if (f->type == kCtrl) return f->subtype == kAck ? "ACK" : "PS-Poll aid " + std::to_string(f->duration & 0x3FFF);
  std::string out;
  if (f->type == kData) {
    static const char* const kinds[16] = {"Data", "", "", "", "Null", "", "", "", "QoS Data", "", "", "", "QoS Null"};
    // Subtypes without a name are either empty strings or, past the end of the initializer, null
    // pointers, so both are tested. The index stays within 16 because the subtype is four bits.
    out = kinds[f->subtype] && *kinds[f->subtype] ? kinds[f->subtype] : "Data subtype " + std::to_string(f->subtype);
    uint16_t ethertype = 0;
    size_t off = 0;
    if (f->is_protected()) {
      out += " protected";
    } else if (ReadLlcSnap(f->body, f->body_len, &ethertype, &off)) {
      char t[8];
      std::snprintf(t, sizeof(t), "%04x", ethertype);
      out += ethertype == kEthertypeEapol ? std::string(" EAPOL") : std::string(" ethertype ") + t;
    }
    return out;
  }
  static const char* const names[16] = {"Association Request", "Association Response", "Reassociation Request",
                                        "Reassociation Response", "Probe Request", "Probe Response", "", "",
                                        "Beacon", "ATIM", "Disassociation", "Authentication", "Deauthentication",
                                        "Action"};
  out = names[f->subtype] && *names[f->subtype] ? std::string(names[f->subtype])
                                                : "Management subtype " + std::to_string(f->subtype);
  // An encrypted body can't be read as fields, so the description ends here.
  if (f->is_protected()) return out + " protected";
  const uint8_t* b = f->body;
  size_t n = f->body_len;
  switch (f->subtype) {
    case kBeacon:
    case kProbeResp:
      // A hidden network's empty SSID leaves a trailing space, which is stripped before the
      // return; a body that fails to parse just adds nothing to the name.
      if (auto bb = ParseBeacon(b, n)) out += " " + SsidOf(bb->elements);
      break;
    case kProbeReq:
      if (auto e = ParseElements(b, n)) out += " " + SsidOf(*e);
      break;
    case kAuth:
      if (auto a = ParseAuth(b, n)) {
        out += " seq " + std::to_string(a->transaction) + " status " + std::to_string(a->status);
      }
      break;
    case kAssocResp:
    case kReassocResp:
      if (auto r = ParseAssocResponse(b, n)) {
        out += " status " + std::to_string(r->status) + " aid " + std::to_string(r->aid);
      }
      break;
    case kDeauth:
    case kDisassoc:
      if (n >= 2) out += " reason " + std::to_string(Le16(b));
      break;
    case kAction:
      if (n >= 2) out += " category " + std::to_string(b[0]) + " action " + std::to_string(b[1]);
      break;
    default:
      break;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace vk::air
