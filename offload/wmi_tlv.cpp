// TLV checks of WMI messages and the ABI version rule.
#include "offload/wmi_tlv.h"

#include "core/log.h"
#include "offload/ol_softc.h"

// Checks the TLV block of a WMI message against a static row for that message, and settles the ABI
// version that host and firmware share. Both checks walk the block header by header and ask
// wmitlv_get_attributes what belongs at that position. The command check only judges the bytes,
// while the receive check also builds a parameter block whose entries point into the message or at
// allocated copies. That block must go back through the free function with the same id. The
// version rule stands apart and shares only the logging.
#define WMITLV_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)

namespace {

// Assembles the word byte by byte, so the TLV may start at any alignment. The bytes 0C 00 20 00
// give 0x0020000C, which is tag 32 with 12 bytes after the header.
inline ULONG TlvReadU32(const UCHAR* p) {
  return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}

}  // namespace

// Scans the packed table from its start, row by row, until the low 24 bits of a header word equal
// those of the id. The row's TLV count is stored before `order` is tested, so a failure for a too
// large order still leaves cmd_num_tlv set, while an unknown id leaves `out` untouched.
ULONG wmitlv_get_attributes(ULONG is_cmd, ULONG id, ULONG order, wmitlv_attributes* out) {
  const ULONG* table = is_cmd ? wmitlv_cmd_attributes : wmitlv_evt_attributes;
  ULONG words = is_cmd ? WMITLV_CMD_TABLE_WORDS : WMITLV_EVT_TABLE_WORDS;
  ULONG i = 0;
  while (i < words) {
    ULONG header = table[i];
    ULONG n = header >> 24;
    if ((header & 0xFFFFFFu) == (id & 0xFFFFFFu)) {
      out->cmd_num_tlv = n;
      if (order == WMITLV_ORDER_COUNT_ONLY) return 0;
      if (order >= n) {
        WMITLV_LOG("%s: ERROR: TLV order %d greater than num_of_tlvs:%d for %s:0x%x\n", __func__, order, n,
                   is_cmd ? "Cmd" : "Evt", id);
        return 1;
      }
      // The attribute words directly follow the row's header word, so order 0 is at i + 1.
      ULONG attr = table[i + 1 + order];
      out->tag_order = order;
      out->tag_id = attr & 0xFFFu;
      out->tag_struct_size = (attr >> 12) & 0x1FFu;
      out->tag_array_size = (attr >> 21) & 0x1FFu;
      out->tag_varied_size = (attr >> 30) & 1u;
      return 0;
    }
    // Steps over the header word and its n attribute words: a row with n = 3 at word 10 ends at
    // word 13 and the next header is word 14. A wrong count in one row would therefore misread
    // every row after it.
    i += n + 1;
  }
  WMITLV_LOG("%s: ERROR: Didn't found WMI TLV attribute definitions for %s:0x%x\n", __func__,
             is_cmd ? "Cmd" : "Evt", id);
  return 1;
}

// Walks the block without changing it and stops at the first TLV that departs from the row. Sizes
// must match exactly here, whereas wmitlv_check_and_pad_tlvs tolerates differences. A block that
// ends before the row's last TLV passes, and a tail of fewer than 4 bytes is not examined.
ULONG wmitlv_check_tlv_params(PVOID, const UCHAR* buf, ULONG len, ULONG is_cmd, ULONG id) {
  wmitlv_attributes attr = {};
  if (wmitlv_get_attributes(is_cmd, id, WMITLV_ORDER_COUNT_ONLY, &attr) != 0) {
    WMITLV_LOG("%s: ERROR: Couldn't get expected number of TLVs for Cmd=%d\n", __func__, id);
    return 0xFFFFFFFFu;
  }
  if (len < WMITLV_HDR_SIZE) return 0;

  ULONG offset = 0;
  ULONG order = 0;
  while (offset + WMITLV_HDR_SIZE <= len) {
    ULONG header = TlvReadU32(buf + offset);
    ULONG tlvLen = WMITLV_GET_TLVLEN(header);
    ULONG tag = WMITLV_GET_TLVTAG(header);
    if (offset + tlvLen + WMITLV_HDR_SIZE > len) {
      WMITLV_LOG("%s: ERROR: Invalid TLV length for Cmd=%d Tag_order=%d buf_idx=%d Tag:%d Len:%d TotalLen:%d\n",
                 __func__, id, order, offset, tag, tlvLen, len);
      return 0xFFFFFFFFu;
    }
    // Also the limit on the number of TLVs: with a row of two, a third header asks for order 2,
    // the lookup fails and the command is rejected.
    if (wmitlv_get_attributes(is_cmd, id, order, &attr) != 0) {
      WMITLV_LOG("%s: ERROR: No TLV attributes found for Cmd=%d Tag_order=%d\n", __func__, id, order);
      return 0xFFFFFFFFu;
    }
    if (tag != attr.tag_id) {
      WMITLV_LOG("%s: ERROR: TLV has wrong tag in order for Cmd=0x%x. Given=%d, Expected=%d.\n", __func__, id, tag,
                 attr.tag_id);
      return 0xFFFFFFFFu;
    }
    if (!WMITLV_TAG_IS_ARRAY(tag)) {
      // The header's length leaves out the header word but the table's structure size includes it,
      // so a 16-byte structure carries length 12.
      if (tlvLen + WMITLV_HDR_SIZE != attr.tag_struct_size) {
        WMITLV_LOG("%s: ERROR: TLV has wrong length for Cmd=0x%x. Given=%d, Expected=%d.\n", __func__, id,
                   tlvLen + WMITLV_HDR_SIZE, attr.tag_struct_size);
        return 0xFFFFFFFFu;
      }
    } else if (attr.tag_varied_size) {
      if (attr.tag_array_size != WMITLV_SIZE_VAR) {
        WMITLV_LOG("%s: ERROR: array_size should be invalid for Array TLV Cmd=0x%x Tag=%d\n", __func__, id, tag);
        return 0xFFFFFFFFu;
      }
      if (tag < WMITLV_TAG_ARRAY_UINT32 || tag > WMITLV_TAG_ARRAY_FIXED_STRUC) {
        WMITLV_LOG("%s ERROR Need to handle the Array tlv %d for variable length for Cmd=0x%x\n", __func__, tag, id);
        return 0xFFFFFFFFu;
      }
      if (tlvLen != 0) {
        // The element size is the divisor, so a variable-length row must never have size 0.
        if (tlvLen % attr.tag_struct_size != 0) {
          WMITLV_LOG("%s: ERROR: TLV length %d for Cmd=0x%x is not aligned to size of structure(%d bytes)\n",
                     __func__, tlvLen, id, attr.tag_struct_size);
          return 0xFFFFFFFFu;
        }
        if (tag == WMITLV_TAG_ARRAY_STRUC) {
          // Each element is a structure TLV whose own length must give the element size.
          const UCHAR* element = buf + offset + WMITLV_HDR_SIZE;
          // The total is already a multiple of the element size and each element must have exactly
          // that size, so the steps land on element headers and stay inside the TLV.
          for (ULONG k = 0; k < tlvLen / attr.tag_struct_size; k++) {
            ULONG elementLen = WMITLV_GET_TLVLEN(TlvReadU32(element)) + WMITLV_HDR_SIZE;
            if (elementLen != attr.tag_struct_size) {
              WMITLV_LOG("%s: ERROR: TLV has wrong length for Cmd=0x%x. Tag_order=%d  Tag=%d, Given_Len:%d "
                         "Expected_Len=%d.\n",
                         __func__, id, order, tag, elementLen, attr.tag_struct_size);
              return 0xFFFFFFFFu;
            }
            element += elementLen;
          }
        }
      }
    } else {
      if (attr.tag_array_size == WMITLV_SIZE_VAR) {
        WMITLV_LOG("%s: ERROR: array_size can't be invalid for Array TLV Cmd=0x%x Tag=%d\n", __func__, id, tag);
        return 0xFFFFFFFFu;
      }
      ULONG expected = attr.tag_struct_size * attr.tag_array_size;
      // Fixed byte arrays travel padded to whole words: 6 bytes are expected as (6 + 3) & ~3 = 8.
      if (tag == WMITLV_TAG_ARRAY_BYTE) expected = (expected + 3u) & ~3u;
      if (tlvLen != expected) {
        WMITLV_LOG("%s: ERROR: TLV has wrong length for Cmd=0x%x. Tag_order=%d  Tag=%d, Given_Len:%d "
                   "Expected_Len=%d.\n",
                   __func__, id, order, tag, tlvLen, expected);
        return 0xFFFFFFFFu;
      }
    }
    // Catches what the element-size test lets through: with 1-byte elements a variable array of 6
    // bytes divides evenly, yet it would leave the next header off a word boundary.
    if (tlvLen % 4u != 0) {
      WMITLV_LOG("%s: ERROR: TLV length %d for Cmd=0x%x is not aligned to %d bytes\n", __func__, tlvLen, id, 4);
      return 0xFFFFFFFFu;
    }
    offset += tlvLen + WMITLV_HDR_SIZE;
    order++;
  }
  return 0;
}

ULONG wmitlv_check_command_tlv_params(PVOID ctx, const UCHAR* buf, ULONG len, ULONG id) {
  return wmitlv_check_tlv_params(ctx, buf, len, 1, id);
}

// Builds one entry per TLV of the row and reconciles the target's sizes with the host's: short
// data is copied and zero-filled, long data is cut to the host's size or used in place. Entries
// that need no copy point into `buf`, so the message must outlive the parameter block.
ULONG wmitlv_check_and_pad_tlvs(ol_cvn_softc* scn, UCHAR* buf, ULONG len, ULONG is_cmd, ULONG id,
                                wmitlv_param_entry** out) {
  *out = nullptr;
  wmitlv_attributes attr = {};
  if (wmitlv_get_attributes(is_cmd, id, WMITLV_ORDER_COUNT_ONLY, &attr) != 0) {
    WMITLV_LOG("%s: ERROR: Couldn't get expected number of TLVs for Cmd=%d\n", __func__, id);
    return 0xFFFFFFFFu;
  }
  ULONG numTlvs = attr.cmd_num_tlv;
  yvs_amem_instance* allocator = ol_cvn_get_allocator(scn);
  ULONG blockSize = numTlvs * (ULONG)sizeof(wmitlv_param_entry);
  // One hidden entry in front keeps the allocator instance, so that the free needs no device.
  auto* hidden = (wmitlv_param_entry*)yvs_amem_alloc(allocator, blockSize + (ULONG)sizeof(wmitlv_param_entry), nullptr);
  if (hidden == nullptr) {
    WMITLV_LOG("%s: Error: unable to alloc memory (size=%d) for TLV\n", __func__, blockSize);
    return 0xFFFFFFFFu;
  }
  // The failure path relies on this zeroing: entries not reached yet have `allocated` 0, so the
  // free function skips them.
  RtlZeroMemory(hidden, blockSize + sizeof(wmitlv_param_entry));
  hidden[0].data = allocator;
  wmitlv_param_entry* block = hidden + 1;
  *out = block;

  ULONG consumed = 0;
  ULONG order = 0;
  // `consumed` never passes `len`, because each TLV is checked against the bytes left, so the
  // subtraction cannot wrap. TLVs beyond the row's count are left unread rather than rejected.
  while (len - consumed >= WMITLV_HDR_SIZE && order < numTlvs) {
    UCHAR* tlv = buf + consumed;
    ULONG header = TlvReadU32(tlv);
    ULONG tlvLen = WMITLV_GET_TLVLEN(header);
    ULONG tag = WMITLV_GET_TLVTAG(header);
    if (wmitlv_get_attributes(is_cmd, id, order, &attr) != 0) {
      WMITLV_LOG("%s: ERROR: No TLV attributes found for Cmd=%d Tag_order=%d\n", __func__, id, order);
      goto fail;
    }
    if (tag != attr.tag_id) {
      WMITLV_LOG("%s: ERROR: TLV has wrong tag in order for Cmd=0x%x. Given=%d, Expected=%d.\n", __func__, id, tag,
                 attr.tag_id);
      goto fail;
    }
    // The message comes from the target: a TLV that claims more bytes than are left would make every reader
    // (and the padding copies below) run past the message.
    if (tlvLen > len - consumed - WMITLV_HDR_SIZE) {
      WMITLV_LOG("%s: ERROR: TLV length %d beyond the %d bytes left for Cmd=0x%x Tag_order=%d\n", __func__, tlvLen,
                 len - consumed - WMITLV_HDR_SIZE, id, order);
      goto fail;
    }

    {
      ULONG tl;
      UCHAR* data;
      if (WMITLV_TAG_IS_ARRAY(tag)) {
        // For an array, the header word is consumed here and the body at the end of the step. For
        // a structure, `tl` includes the header, so that one addition covers both.
        consumed += WMITLV_HDR_SIZE;
        data = tlv + WMITLV_HDR_SIZE;
        tl = tlvLen;
      } else {
        data = tlv;
        tl = tlvLen + WMITLV_HDR_SIZE;
      }
      ULONG size = attr.tag_struct_size;
      LONG diff = 0;
      ULONG count = 0;
      ULONG wireElement = 0;
      bool emptyVariable = false;
      if (!attr.tag_varied_size) {
        if (attr.tag_array_size == WMITLV_SIZE_VAR) {
          // `diff` is the received size minus the host's: negative means pad, positive means the
          // target sent more than the host knows. A structure of only its header word gets count
          // 0.
          diff = (LONG)tl - (LONG)size;
          count = tl > WMITLV_HDR_SIZE ? 1 : 0;
        } else {
          diff = (LONG)tl - (LONG)(size * attr.tag_array_size);
          count = attr.tag_array_size;
        }
      } else if (tag == WMITLV_TAG_ARRAY_STRUC) {
        if (tl == 0) {
          emptyVariable = true;
        } else if (tl < WMITLV_HDR_SIZE) {
          WMITLV_LOG("%s: ERROR: TLV array of structures of %d bytes has no element header for Cmd=0x%x\n",
                     __func__, tl, id);
          goto fail;
        } else {
          // The first element's header sets the stride for the whole array. With 72 bytes, 24-byte
          // elements and a host size of 16, diff is 8 and count is 3.
          wireElement = WMITLV_GET_TLVLEN(TlvReadU32(data)) + WMITLV_HDR_SIZE;
          diff = (LONG)wireElement - (LONG)size;
          count = tl / wireElement;
        }
      } else if (tag == WMITLV_TAG_ARRAY_UINT32 || tag == WMITLV_TAG_ARRAY_BYTE ||
                 tag == WMITLV_TAG_ARRAY_FIXED_STRUC) {
        count = tl / size;
      } else {
        WMITLV_LOG("%s ERROR Need to handle this tag ID for variable length (%u)\n", __func__, tag);
        goto fail;
      }

      if (emptyVariable) {
        block[order].data = nullptr;
      } else if (tag == WMITLV_TAG_ARRAY_STRUC && diff != 0) {
        if (!attr.tag_varied_size) {
          WMITLV_LOG("%s: ERROR: TLV (tag=%d) should be variable-length and not fixed length\n", __func__, tag);
          goto fail;
        }
        WMITLV_LOG("%s: WARN: TLV array of structures needs padding. tlv_size_diff=%d\n", __func__, diff);
        // The copy is laid out at the host's stride so that readers can index it as an array of
        // host structures. `count` can be 0 when the first element claims more than the array
        // holds; one byte is then requested instead of none.
        ULONG copySize = size * count;
        auto* copy = (PUCHAR)yvs_amem_alloc(allocator, copySize != 0 ? copySize : 1, nullptr);
        if (copy == nullptr) {
          WMITLV_LOG("%s: Error: unable to alloc memory (size=%d) for padding the TLV array %d\n", __func__, copySize,
                     tag);
          goto fail;
        }
        RtlZeroMemory(copy, copySize);
        // Copies the smaller of the two sizes. Elements of 24 bytes read into 16 lose their last
        // 8, and elements of 12 keep 4 zero bytes at the end.
        ULONG each = diff > 0 ? size : wireElement;
        for (ULONG k = 0; k < count; k++) RtlCopyMemory(copy + k * size, data + k * wireElement, each);
        block[order].data = copy;
        block[order].allocated = 1;
      } else if (diff < 0) {
        WMITLV_LOG("%s: WARN: TLV needs padding. tlv_size_diff=%d\n", __func__, diff);
        // This sum is the host's full size: 12 bytes received for a 16-byte structure give diff -4
        // and a 16-byte copy whose last 4 bytes stay zero.
        ULONG copySize = tl + (ULONG)(-diff);
        auto* copy = (PUCHAR)yvs_amem_alloc(allocator, copySize, nullptr);
        if (copy == nullptr) {
          WMITLV_LOG("%s: Error: unable to alloc memory (size=%d) for padding the TLV %d\n", __func__, copySize, tag);
          goto fail;
        }
        RtlZeroMemory(copy, copySize);
        RtlCopyMemory(copy, data, tl);
        block[order].data = copy;
        block[order].allocated = 1;
      } else {
        if (diff > 0) {
          WMITLV_LOG("%s: WARN: TLV truncated. tlv_size_diff=%d, curr_tlv_len=%d\n", __func__, diff, tl);
        }
        // No copy is made here, and `allocated` stays 0 so that the free function leaves the
        // message buffer alone.
        block[order].data = (attr.tag_varied_size && tl == 0) ? nullptr : data;
      }
      block[order].count = count;
      consumed += tl;
    }
    order++;
  }
  return 0;

fail:
  // `*out` was set before the walk, so this releases the copies made so far together with the
  // block, and sets `*out` back to null.
  wmitlv_free_allocated_tlvs(is_cmd, id, out);
  return 0xFFFFFFFFu;
}

ULONG wmitlv_check_and_pad_event_tlvs(ol_cvn_softc* scn, UCHAR* buf, ULONG len, ULONG id,
                                      wmitlv_param_entry** out) {
  return wmitlv_check_and_pad_tlvs(scn, buf, len, 0, id, out);
}

// `is_cmd` and `id` must be those given to the check, since the number of entries is not stored in
// the block but looked up again from the row. Calling it twice through the same pointer is
// harmless, as the first call clears it.
VOID wmitlv_free_allocated_tlvs(ULONG is_cmd, ULONG id, wmitlv_param_entry** pblock) {
  wmitlv_param_entry* block = *pblock;
  if (block == nullptr) {
    WMITLV_LOG("%s: Nothing to free for CMD/Event 0x%x\n", __func__, id);
    return;
  }
  // The allocation starts one entry before the pointer handed out, so this address, not `block`,
  // is the one to free.
  wmitlv_param_entry* hidden = block - 1;
  auto* allocator = (yvs_amem_instance*)hidden[0].data;
  wmitlv_attributes attr = {};
  if (wmitlv_get_attributes(is_cmd, id, WMITLV_ORDER_COUNT_ONLY, &attr) == 0) {
    for (ULONG i = 0; i < attr.cmd_num_tlv; i++) {
      if (block[i].allocated && block[i].data != nullptr) yvs_amem_free(allocator, block[i].data);
    }
  } else {
    WMITLV_LOG("%s: ERROR: Cannot find the TLVs attributes for Cmd=0x%x, %d\n", __func__, id, __LINE__);
  }
  yvs_amem_free(allocator, hidden);
  *pblock = nullptr;
}

VOID wmitlv_free_allocated_event_tlvs(ULONG id, wmitlv_param_entry** block) {
  wmitlv_free_allocated_tlvs(0, id, block);
}

// ----- ABI version -----------------------------------------------------------------------------------------------

const wmi_abi_version wmi_host_abi_version = {
    (WMI_ABI_VERSION_MAJOR << 24) | WMI_ABI_VERSION_MINOR, WMI_ABI_VERSION_BUILD, WMI_ABI_VERSION_NS_0,
    WMI_ABI_VERSION_NS_1, WMI_ABI_VERSION_NS_2, WMI_ABI_VERSION_NS_3};

const wmi_whitelist_version_info wmi_host_version_whitelist[1] = {
    {0, 0, WMI_ABI_VERSION_NS_0, WMI_ABI_VERSION_NS_1, WMI_ABI_VERSION_NS_2, WMI_ABI_VERSION_NS_3}};

namespace {

bool NamespacesMatch(const wmi_abi_version* a, const wmi_abi_version* b) {
  return a->abi_version_ns_0 == b->abi_version_ns_0 && a->abi_version_ns_1 == b->abi_version_ns_1 &&
         a->abi_version_ns_2 == b->abi_version_ns_2 && a->abi_version_ns_3 == b->abi_version_ns_3;
}

}  // namespace

// Compares major and minor together in one word, then the four namespace words. The build number
// is left out, so versions that differ only in build match.
BOOLEAN wmi_abi_versions_match(const wmi_abi_version* a, const wmi_abi_version* b) {
  return a->abi_version_0 == b->abi_version_0 && NamespacesMatch(a, b);
}

// Lowers the host's minor one step at a time to the firmware's, where each step needs a list entry
// for the version being left. Host 1.5 with firmware 1.3 needs entries for 1.5 and 1.4. Returns 1
// when the firmware's minor is reached; it never raises the host's version, so newer firmware is
// refused.
ULONG wmi_versions_can_downgrade(int count, const wmi_whitelist_version_info* list, const wmi_abi_version* host,
                                 const wmi_abi_version* fw, wmi_abi_version* out) {
  ULONG hostMajor = WMI_VER_GET_MAJOR(host->abi_version_0), hostMinor = WMI_VER_GET_MINOR(host->abi_version_0);
  ULONG fwMajor = WMI_VER_GET_MAJOR(fw->abi_version_0), fwMinor = WMI_VER_GET_MINOR(fw->abi_version_0);
  if (!NamespacesMatch(host, fw) || hostMajor != fwMajor || hostMinor < fwMinor) {
    WMITLV_LOG("%s: Warning: incompatible WMI version.\n", __func__);
    *out = *host;
    return 0;
  }
  if (hostMinor == fwMinor) {
    *out = *host;
    return 1;
  }
  ULONG minor = hostMinor;
  while (minor > fwMinor) {
    const wmi_whitelist_version_info* found = nullptr;
    for (int i = 0; list != nullptr && i < count; i++) {
      const wmi_whitelist_version_info& e = list[i];
      if (e.major == hostMajor && e.minor == minor && e.namespace_0 == host->abi_version_ns_0 &&
          e.namespace_1 == host->abi_version_ns_1 && e.namespace_2 == host->abi_version_ns_2 &&
          e.namespace_3 == host->abi_version_ns_3) {
        found = &e;
        break;
      }
    }
    // A gap ends the descent: with only 1.5 listed, the walk stops at 1.4, which is stored in
    // `out` although the result is 0.
    if (found == nullptr) break;
    WMITLV_LOG("%s: Note: found a whitelist entry to downgrade. wh. list ver: %d,%d,0x%x 0x%x 0x%x 0x%x\n", __func__,
               found->major, found->minor, found->namespace_0, found->namespace_1, found->namespace_2,
               found->namespace_3);
    minor--;
  }
  *out = *host;
  // Only the major and minor word changes, for example to 0x01000003 for 1.3; the build and
  // namespaces remain the host's.
  out->abi_version_0 = (hostMajor << 24) | (minor & 0xFFFFFFu);
  if (minor == fwMinor) return 1;
  WMITLV_LOG("%s: Warning: incompatible WMI version and cannot downgrade.\n", __func__);
  return 0;
}

// Returns 0 when the versions agree or the downgrade succeeds and 1 otherwise, the reverse of
// wmi_versions_can_downgrade. `out` is filled in every case, so callers must go by the result.
ULONG wmi_cmp_and_set_abi_version(int count, const wmi_whitelist_version_info* list, const wmi_abi_version* host,
                                  const wmi_abi_version* fw, wmi_abi_version* out) {
  *out = *host;
  // An exact match returns without a log line, with the host's version already in `out`.
  if (wmi_abi_versions_match(host, fw)) return 0;
  ULONG ok = wmi_versions_can_downgrade(count, list, host, fw, out);
  PCSTR format = ok ? "%s: Host downgraded WMI Versions to match fw. Ret version: Mj=%d, Mn=%d, bd=%d, ns0=0x%x "
                      "ns1:0x%x ns2:0x%x ns3:0x%x\n"
                    : "%s: WARN: Host WMI Versions mismatch with fw. Ret version: Mj=%d, Mn=%d, bd=%d, ns0=0x%x "
                      "ns1:0x%x ns2:0x%x ns3:0x%x\n";
  MpLogPrint(0, "OL", nullptr, format, __func__, WMI_VER_GET_MAJOR(out->abi_version_0),
             WMI_VER_GET_MINOR(out->abi_version_0), out->abi_version_1, out->abi_version_ns_0, out->abi_version_ns_1,
             out->abi_version_ns_2, out->abi_version_ns_3);
  return ok ? 0 : 1;
}
