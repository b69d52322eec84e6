// WMI capture and event injector.
#include "sim/chip/wmi_peer.h"

#include "offload/wmi_tlv.h"
#include "transport/htc.h"

namespace vk::chip {

namespace {
// Turns recorded host frames into decoded WMI commands, and event bodies into frames for the host.
// Inbound, WmiCapture picks the frames on the control service's endpoint and DecodeWmiCommand
// splits each into TLVs. Outbound, a caller can have Build assemble a block from the attribute
// table, and Inject puts the id word in front and sends it. Both classes hold only a reference to
// the target, so that must outlive them.
ULONG Get32(const uint8_t* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }
void Append32(std::vector<uint8_t>& v, ULONG value) {
  v.insert(v.end(), {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)});
}
}  // namespace

std::vector<uint8_t> WmiTlvBytes(ULONG tag, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> bytes;
  // The length counts the body alone, without the 4 header bytes, and no padding is added.
  Append32(bytes, WMITLV_SET_HDR(tag, body.size()));
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

WmiCommand DecodeWmiCommand(const std::vector<uint8_t>& message) {
  WmiCommand command;
  // A message too short for its header word yields the default command, with id 0 and valid false.
  if (message.size() < 4) return command;
  command.header = Get32(message.data());
  command.id = command.header & 0xFFFFFFu;
  command.tlv_block.assign(message.begin() + 4, message.end());
  size_t offset = 0;
  const std::vector<uint8_t>& block = command.tlv_block;
  while (offset + 4 <= block.size()) {
    ULONG header = Get32(block.data() + offset);
    size_t length = WMITLV_GET_TLVLEN(header);
    // A TLV that claims more bytes than remain ends the walk, and those before it are kept.
    // Otherwise an 8-byte body moves the offset by 12, and an empty one still by 4, so the loop
    // always ends.
    if (offset + 4 + length > block.size()) break;
    WmiTlv tlv;
    tlv.tag = WMITLV_GET_TLVTAG(header);
    tlv.body.assign(block.begin() + (ptrdiff_t)offset + 4, block.begin() + (ptrdiff_t)(offset + 4 + length));
    command.tlvs.push_back(tlv);
    offset += 4 + length;
  }
  // The table check covers the whole block independently of the walk, so tlvs can be filled while
  // valid is false.
  command.valid = wmitlv_check_command_tlv_params(nullptr, block.data(), (ULONG)block.size(), command.id) == 0;
  return command;
}

std::vector<WmiCommand> WmiCapture::Commands() const {
  std::vector<WmiCommand> commands;
  auto it = target_.assigned.find(WMI_CONTROL_SVC);
  if (it == target_.assigned.end()) return commands;
  for (const HtcTargetFrame& frame : target_.frames) {
    if (frame.endpoint == it->second) commands.push_back(DecodeWmiCommand(frame.payload));
  }
  return commands;
}

std::vector<WmiCommand> WmiCapture::Commands(ULONG id) const {
  std::vector<WmiCommand> all = Commands(), matching;
  for (WmiCommand& c : all) {
    // Moving is fine here because Commands() returned fresh copies; the target's recorded frames
    // are untouched.
    if (c.id == id) matching.push_back(std::move(c));
  }
  return matching;
}

std::vector<uint8_t> WmiEventInjector::Build(ULONG id, const std::map<ULONG, std::vector<uint8_t>>& bodies) {
  std::vector<uint8_t> block;
  wmitlv_attributes attr = {};
  // This first query asks only for the number of TLVs; the loop then refills attr for each
  // position.
  if (wmitlv_get_attributes(0, id, WMITLV_ORDER_COUNT_ONLY, &attr) != 0) return block;
  ULONG count = attr.cmd_num_tlv;
  for (ULONG order = 0; order < count; order++) {
    wmitlv_get_attributes(0, id, order, &attr);
    auto it = bodies.find(order);
    std::vector<uint8_t> body;
    if (it != bodies.end()) {
      body = it->second;
    } else if (!WMITLV_TAG_IS_ARRAY(attr.tag_id)) {
      // The table's structure size includes the TLV header, so a size of 20 leaves a zero body of
      // 16 bytes.
      body.assign(attr.tag_struct_size - 4, 0);
    } else if (!attr.tag_varied_size && attr.tag_array_size != WMITLV_SIZE_VAR) {
      size_t n = (size_t)attr.tag_struct_size * attr.tag_array_size;
      // Byte arrays are rounded up to whole words, for example 6 bytes to 8, so that the next TLV
      // header stays aligned.
      if (attr.tag_id == WMITLV_TAG_ARRAY_BYTE) n = (n + 3) & ~(size_t)3;
      body.assign(n, 0);
      if (attr.tag_id == WMITLV_TAG_ARRAY_STRUC) {
        for (size_t k = 0; k < attr.tag_array_size; k++) {
          // Each structure inside an array needs its own header, or it would begin with a zero tag
          // and length.
          ULONG header = WMITLV_SET_HDR(WMITLV_TAG_FIRST_STRUC, attr.tag_struct_size - 4);
          for (int b = 0; b < 4; b++) body[k * attr.tag_struct_size + b] = (uint8_t)(header >> (8 * b));
        }
      }
    }
    // A variable array without a supplied body still gets a header of length 0, which keeps the
    // later TLVs at their positions.
    std::vector<uint8_t> tlv = WmiTlvBytes(attr.tag_id, body);
    block.insert(block.end(), tlv.begin(), tlv.end());
  }
  return block;
}

std::vector<uint8_t> WmiEventInjector::Message(ULONG id, const std::vector<uint8_t>& tlv_block) {
  std::vector<uint8_t> message;
  Append32(message, id & 0xFFFFFFu);
  message.insert(message.end(), tlv_block.begin(), tlv_block.end());
  return message;
}

int WmiEventInjector::Inject(ULONG id, const std::vector<uint8_t>& tlv_block) {
  auto it = target_.assigned.find(WMI_CONTROL_SVC);
  // Without an assignment for the control service, the event goes to endpoint 2.
  UCHAR endpoint = it != target_.assigned.end() ? it->second : 2;
  return target_.SendFrame(endpoint, Message(id, tlv_block));
}

}  // namespace vk::chip
