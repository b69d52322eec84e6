// Data-path events that other parts of the driver subscribe to (receive-side and packet-log events), and the
// protocol analyzer: two classification trees of the data-path device that log a one-line summary of selected
// transmitted and received frames, each leaf limited by a count mask or a minimum time between lines.
#include <cstring>

#include "core/byte_order.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/ol_txrx.h"

namespace {

using namespace byte_order;

// The widest field printer reads 8 bytes from its field.
constexpr ULONG kFieldBytes = 8;

// Keeps lists of event subscribers on the device and passes a raised event to the callbacks on its
// list; attach has to come before subscribing, and detach notifies the remaining subscribers
// before the lists go. The rest builds and walks a tree of protocol nodes. A classifying node
// reads a key from the frame, picks a child and strips its own header; the leaf reached decides by
// count or time whether to log itself and its fields. Counters and print times live in the nodes
// and so carry over from frame to frame.
ULONG ClassifyBe16(const UCHAR* data, ULONG offset) { return Be16(data + offset); }
ULONG ClassifyU8(const UCHAR* data, ULONG offset) { return data[offset]; }

// The tick length comes in units of 100 ns, 10000 to the millisecond: 500 ms at 156250 units per
// tick gives 5000000 / 156250 = 32 ticks, fractions dropped. The product is 64-bit because 32 bits
// would overflow above 429496 ms. A zero tick length returns the milliseconds unchanged instead of
// dividing by zero.
ULONG MsToTicks(ULONG ms) {
  ULONG increment = KeQueryTimeIncrement();
  return increment != 0 ? (ULONG)((ULONGLONG)ms * 10000 / increment) : ms;
}

// The low 32 bits are enough because the walk uses them only in unsigned differences, which stay
// right when the count wraps.
ULONG NowTicks() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return (ULONG)ticks.QuadPart;
}

VOID ol_txrx_field_print_u8(ULONG indent, PCSTR name, const UCHAR* data) {
  MpLogPrint(0, nullptr, nullptr, "%s: %*s%s: %u\n", "ol_txrx_field_print_u8", (int)indent, "", name, data[0]);
}
VOID ol_txrx_field_print_u32(ULONG indent, PCSTR name, const UCHAR* data) {
  MpLogPrint(0, nullptr, nullptr, "%s: %*s%s: %u\n", "ol_txrx_field_print_u32", (int)indent, "", name, Be32(data));
}
// The field is registered at offset 8 of the TCP header, so data[5] is header byte 13, the flags,
// and 0x10 is the ACK bit. Without that bit the acknowledgment number has no meaning and nothing
// is logged.
VOID ol_txrx_field_print_tcp_ack(ULONG indent, PCSTR name, const UCHAR* data) {
  if (data[5] & 0x10) {
    MpLogPrint(0, nullptr, nullptr, "%s: %*s%s: %u\n", "ol_txrx_field_print_tcp_ack", (int)indent, "", name,
               Be32(data));
  }
}
// Takes the start of the ICMP header rather than the identifier, because the type byte decides:
// echo reply (0) and echo request (8) carry an identifier at byte 4, and other types log nothing.
VOID ol_txrx_field_print_icmp_ident(ULONG indent, PCSTR name, const UCHAR* data) {
  if (data[0] == 0 || data[0] == 8) {
    MpLogPrint(0, nullptr, nullptr, "%s: %*s%s: %u\n", "ol_txrx_field_print_icmp_ident", (int)indent, "", name,
               Be16(data + 4));
  }
}
VOID ol_txrx_field_print_icmp_seq_num(ULONG indent, PCSTR name, const UCHAR* data) {
  if (data[0] == 0 || data[0] == 8) {
    MpLogPrint(0, nullptr, nullptr, "%s: %*s%s: %u\n", "ol_txrx_field_print_icmp_seq_num", (int)indent, "", name,
               Be16(data + 6));
  }
}
VOID ol_txrx_field_print_arp_oper(ULONG indent, PCSTR name, const UCHAR* data) {
  ULONG op = Be16(data);
  PCSTR text = op == 1 ? "req" : op == 2 ? "reply" : "unknown";
  MpLogPrint(0, nullptr, nullptr, "%s: %*s%s: %s\n", "ol_txrx_field_print_arp_oper", (int)indent, "", name, text);
}

// Adds a child under `parent`, selected by `key` of the parent's classifier; the child becomes a leaf.
ol_txrx_prot_an* AddChild(ol_txrx_pdev* pdev, ol_txrx_prot_an* parent, PCSTR name, ULONG key) {
  ol_txrx_prot_an* child = ol_txrx_prot_an_create(pdev, name);
  if (child == nullptr) return nullptr;
  child->parent = parent;
  child->depth = parent->depth + 1;
  child->key = key;
  child->next = parent->children;
  parent->children = child;
  // The new child is first in the list, so first in the keys too; one that no longer fits is found by the list.
  const ULONG keyed = parent->keyed_children < OL_TXRX_PROT_AN_KEYED_CHILDREN ? parent->keyed_children + 1
                                                                             : OL_TXRX_PROT_AN_KEYED_CHILDREN;
  // Copies from the end down so that no entry is overwritten before it has moved. When the arrays
  // are full, the last keyed child drops out of them but stays in the list right behind the new
  // last one, where FindChild resumes.
  for (ULONG i = keyed - 1; i > 0; i--) {
    parent->child_keys[i] = parent->child_keys[i - 1];
    parent->keyed_child[i] = parent->keyed_child[i - 1];
  }
  parent->child_keys[0] = key;
  parent->keyed_child[0] = child;
  parent->keyed_children = keyed;
  // The parent becomes a classifier here, but its classifier function, offset and header length
  // are for the caller to set; the walk stops at a classifying node that has no function.
  parent->action = TXRX_PROT_ANALYZE_ACTION_CLASSIFY;
  child->action = TXRX_PROT_ANALYZE_ACTION_PRINT;
  return child;
}

VOID RateByTime(ol_txrx_prot_an* node, ULONG ms) {
  node->rate_mode = TXRX_PROT_ANALYZE_RATE_TIME;
  node->period_ticks = MsToTicks(ms);
}

}  // namespace

// ----- Events ------------------------------------------------------------------------------------------------------------

ULONG wdi_event_attach(ol_txrx_pdev* pdev) {
  if (pdev == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Invalid device in %s\nWDI event attach failed", "wdi_event_attach");
    return 0xFFFFFFFFu;
  }
  // Zeroed memory makes the lists start out empty. A null array means not attached to the other
  // event functions.
  pdev->wdi_event_list = (wdi_event_subscribe**)ol_txrx_zalloc(pdev->osdev, WDI_EVENT_LIST_SLOTS * sizeof(PVOID), OL_TXRX_TAG);
  if (pdev->wdi_event_list == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Insufficient memory for the WDI event lists\n");
    return 2;
  }
  return 0;
}

// Frees only the array of list heads. The subscription records belong to their subscribers, who
// learn of the detach through the context callback.
ULONG wdi_event_detach(ol_txrx_pdev* pdev) {
  if (pdev == nullptr || pdev->wdi_event_list == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Invalid device in %s\nWDI attach failed", "wdi_event_detach");
    return 0xFFFFFFFFu;
  }
  for (ULONG i = 0; i < WDI_NUM_EVENTS; i++) {
    for (wdi_event_subscribe* s = pdev->wdi_event_list[i]; s != nullptr;) {
      // Read before the callback, since the subscriber may release its record there.
      wdi_event_subscribe* next = s->priv_next;
      if (s->context != nullptr) s->context(WDI_EVENT_DETACH_ARG, WDI_EVENT_BASE + i);
      s = next;
    }
  }
  MpFreeMemory(pdev->wdi_event_list);
  pdev->wdi_event_list = nullptr;
  return 0;
}

VOID wdi_event_handler(ULONG event, ol_txrx_pdev* pdev, PVOID data) {
  if (event == 0) {
    MpLogPrint(0, "OL", nullptr, "Invalid WDI event in %s\n", "wdi_event_handler");
    return;
  }
  if (pdev == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Invalid pdev in WDI event handler\n");
    return;
  }
  // Events out of range, or raised while no lists are attached, are dropped without a log line.
  if (pdev->wdi_event_list == nullptr || event < WDI_EVENT_BASE || event >= WDI_EVENT_BASE + WDI_NUM_EVENTS) return;
  // The next link is read after the callback returns, so a callback has to leave its own record
  // subscribed: wdi_event_unsub clears the links, which would end the walk early.
  for (wdi_event_subscribe* s = pdev->wdi_event_list[event - WDI_EVENT_BASE]; s != nullptr; s = s->priv_next) {
    if (s->callback != nullptr) s->callback(pdev, event, data);
  }
}

// Links the caller's record itself at the head, so the newest subscriber is called first. The
// record must stay valid while subscribed, and it can be on one list at a time because it has a
// single pair of links.
ULONG wdi_event_sub(ol_txrx_pdev* pdev, wdi_event_subscribe* sub, ULONG event) {
  if (pdev == nullptr || pdev->wdi_event_list == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Invalid txrx_pdev in %s", "wdi_event_sub");
    return 0xFFFFFFFFu;
  }
  if (sub == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Invalid callback in %s", "wdi_event_sub");
    return 0xFFFFFFFFu;
  }
  if (event < WDI_EVENT_BASE || event >= WDI_EVENT_BASE + WDI_NUM_EVENTS) {
    MpLogPrint(0, "OL", nullptr, "Invalid event in %s", "wdi_event_sub");
    return 0xFFFFFFFFu;
  }
  wdi_event_subscribe** head = &pdev->wdi_event_list[event - WDI_EVENT_BASE];
  sub->priv_prev = nullptr;
  sub->priv_next = *head;
  if (*head != nullptr) (*head)->priv_prev = sub;
  *head = sub;
  return 0;
}

ULONG wdi_event_unsub(ol_txrx_pdev* pdev, wdi_event_subscribe* sub, ULONG event) {
  if (sub == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Invalid callback in %s", "wdi_event_unsub");
    return 0xFFFFFFFFu;
  }
  // A null back link means the record is either first in its list or on no list; comparing it with
  // the head tells the two apart. The event must be the one used to subscribe, since it selects
  // the head to move on.
  if (sub->priv_prev == nullptr) {
    if (pdev != nullptr && pdev->wdi_event_list != nullptr && event >= WDI_EVENT_BASE &&
        event < WDI_EVENT_BASE + WDI_NUM_EVENTS && pdev->wdi_event_list[event - WDI_EVENT_BASE] == sub) {
      pdev->wdi_event_list[event - WDI_EVENT_BASE] = sub->priv_next;
    }
  } else {
    sub->priv_prev->priv_next = sub->priv_next;
  }
  if (sub->priv_next != nullptr) sub->priv_next->priv_prev = sub->priv_prev;
  // With the links cleared, a repeated call finds nothing to unlink.
  sub->priv_next = sub->priv_prev = nullptr;
  return 0;
}

// ----- Protocol analyzer ----------------------------------------------------------------------------------------------

ol_txrx_prot_an* ol_txrx_prot_an_create(ol_txrx_pdev* pdev, PCSTR name) {
  auto* node = (ol_txrx_prot_an*)ol_txrx_zalloc(pdev->osdev, sizeof(ol_txrx_prot_an), OL_TXRX_TAG);
  if (node == nullptr) return nullptr;
  // The pointer is kept without copying the string, so the name has to outlive the node.
  node->name = name;
  // A node in this state neither classifies nor prints: the walk counts the frame and stops there.
  node->action = TXRX_PROT_ANALYZE_ACTION_NEW;
  return node;
}

ULONG ol_txrx_prot_an_field_add(ol_txrx_pdev* pdev, ol_txrx_prot_an* node, PCSTR name, ULONG offset,
                                ol_txrx_prot_an_field_print print) {
  auto* field = (ol_txrx_prot_an_field*)ol_txrx_zalloc(pdev->osdev, sizeof(ol_txrx_prot_an_field), OL_TXRX_TAG);
  if (field == nullptr) return 1;
  field->name = name;
  field->offset = offset;
  field->print = print;
  // Fields go in at the front and therefore print in reverse order of adding: the TCP leaf shows
  // ack before seq num.
  field->next = node->fields;
  node->fields = field;
  return 0;
}

ol_txrx_prot_an* ol_txrx_prot_an_create_802_3(ol_txrx_pdev* pdev, PCSTR name) {
  ol_txrx_prot_an* root = ol_txrx_prot_an_create(pdev, name);
  if (root == nullptr) return nullptr;
  root->classifier = ClassifyBe16;
  // Bytes 12 and 13 of the Ethernet header hold the EtherType, which is the key of the children
  // below. The 14 header bytes are stripped first, so a child's offsets count from frame byte 14.
  root->classifier_offset = 12;
  root->header_length = 14;
  bool ok = true;
  if (ol_txrx_prot_an* arp = AddChild(pdev, root, "ARP", 0x0806)) {
    ok &= ol_txrx_prot_an_field_add(pdev, arp, "operation", 6, ol_txrx_field_print_arp_oper) == 0;
  } else {
    ok = false;
  }
  if (ol_txrx_prot_an* ipv6 = AddChild(pdev, root, "IPv6", 0x86DD)) {
    ipv6->header_length = 40;
  } else {
    ok = false;
  }
  ol_txrx_prot_an* ipv4 = AddChild(pdev, root, "IPv4", 0x0800);
  if (ipv4 != nullptr) {
    // The walk strips this fixed amount, the IPv4 header length without options, before the field
    // offsets of TCP and ICMP apply. The key at byte 9 is the protocol number.
    ipv4->header_length = 20;
    ipv4->classifier = ClassifyU8;
    ipv4->classifier_offset = 9;
    if (ol_txrx_prot_an* tcp = AddChild(pdev, ipv4, "TCP", 6)) {
      RateByTime(tcp, 5000);
      ok &= ol_txrx_prot_an_field_add(pdev, tcp, "seq num", 4, ol_txrx_field_print_u32) == 0;
      ok &= ol_txrx_prot_an_field_add(pdev, tcp, "ack", 8, ol_txrx_field_print_tcp_ack) == 0;
    } else {
      ok = false;
    }
    if (ol_txrx_prot_an* udp = AddChild(pdev, ipv4, "UDP", 17)) {
      RateByTime(udp, 5000);
    } else {
      ok = false;
    }
    if (ol_txrx_prot_an* icmp = AddChild(pdev, ipv4, "ICMP", 1)) {
      RateByTime(icmp, 500);
      ok &= ol_txrx_prot_an_field_add(pdev, icmp, "type", 0, ol_txrx_field_print_u8) == 0;
      ok &= ol_txrx_prot_an_field_add(pdev, icmp, "ident", 0, ol_txrx_field_print_icmp_ident) == 0;
      ok &= ol_txrx_prot_an_field_add(pdev, icmp, "seq num", 0, ol_txrx_field_print_icmp_seq_num) == 0;
    } else {
      ok = false;
    }
  } else {
    ok = false;
  }
  // Each node is linked to its parent as soon as it exists, so freeing the root also releases a
  // partly built tree. The caller gets a complete tree or null.
  if (!ok) {
    ol_txrx_prot_an_free(root);
    return nullptr;
  }
  return root;
}

// Releases the children, then the fields, then the node, saving each next link before its owner is
// freed. The node is not unlinked from a parent, so pass a root.
VOID ol_txrx_prot_an_free(ol_txrx_prot_an* node) {
  if (node == nullptr) return;
  for (ol_txrx_prot_an* child = node->children; child != nullptr;) {
    ol_txrx_prot_an* next = child->next;
    ol_txrx_prot_an_free(child);
    child = next;
  }
  for (ol_txrx_prot_an_field* f = node->fields; f != nullptr;) {
    ol_txrx_prot_an_field* next = f->next;
    MpFreeMemory(f);
    f = next;
  }
  MpFreeMemory(node);
}

namespace {
VOID PrintPath(const ol_txrx_prot_an* node) {
  if (node == nullptr) return;
  // Recursing before logging puts the names in order from the root down.
  PrintPath(node->parent);
  MpLogPrint(0, nullptr, nullptr, "%s: %s ", "ol_txrx_prot_an_print", node->name);
}

// Prints the leaf with the fields its data holds in full.
VOID PrintLeaf(const UCHAR* data, ULONG length, ol_txrx_prot_an* node) {
  if (node->parent != nullptr) PrintPath(node->parent);
  MpLogPrint(0, nullptr, nullptr, "%s: cnt = %d\n", node->name, node->count);
  for (ol_txrx_prot_an_field* f = node->fields; f != nullptr; f = f->next) {
    // Every printer is assumed to need 8 bytes: with 12 bytes of TCP data, seq num at offset 4
    // still prints and ack at offset 8 is skipped.
    if (f->offset + kFieldBytes > length) continue;
    f->print(node->depth * 4 + 2, f->name, data + f->offset);
  }
}
}  // namespace

VOID ol_txrx_prot_an_print(const UCHAR* data, ol_txrx_prot_an* node, ULONG, ULONG mode, ULONG) {
  if (mode == 1 && node->parent != nullptr) PrintPath(node->parent);
  MpLogPrint(0, nullptr, nullptr, "%s: cnt = %d\n", node->name, node->count);
  for (ol_txrx_prot_an_field* f = node->fields; f != nullptr; f = f->next) {
    f->print(node->depth * 4 + 2, f->name, data + f->offset);
  }
}

namespace {
// The first child of `node` with `key`, in the order of its list: the keys the node holds are searched before the
// list past them is walked.
ol_txrx_prot_an* FindChild(const ol_txrx_prot_an* node, ULONG key) {
  const ULONG keyed = node->keyed_children;
  for (ULONG i = 0; i < keyed; i++) {
    if (node->child_keys[i] == key) return node->keyed_child[i];
  }
  // The arrays mirror the front of the list, so the search goes on behind the last keyed child, or
  // at the head when there are none. With duplicate keys the child added last wins.
  ol_txrx_prot_an* child = keyed != 0 ? node->keyed_child[keyed - 1]->next : node->children;
  while (child != nullptr && child->key != key) child = child->next;
  return child;
}
}  // namespace

VOID ol_txrx_prot_an_walk(ol_txrx_prot_an* tree, const UCHAR* data, ULONG length) {
  if (tree == nullptr || data == nullptr) return;
  ol_txrx_prot_an* node = tree;
  node->count++;
  while (node->action == TXRX_PROT_ANALYZE_ACTION_CLASSIFY) {
    // Two bytes are required because the wider classifier reads two; the one-byte classifier gets
    // the same test.
    if (node->classifier == nullptr || node->classifier_offset + 2 > length) return;
    ULONG key = node->classifier(data, node->classifier_offset);
    ol_txrx_prot_an* child = FindChild(node, key);
    // A frame that matches no child, or is shorter than this header, stays counted here but not at
    // a child.
    if (child == nullptr || node->header_length > length) return;
    // Offsets in the child are relative to its own header. A 60-byte TCP frame leaves 46 bytes for
    // IPv4 and 26 for TCP.
    data += node->header_length;
    length -= node->header_length;
    child->count++;
    node = child;
  }
  if (node->action != TXRX_PROT_ANALYZE_ACTION_PRINT) return;
  bool print;
  if (node->rate_mode == TXRX_PROT_ANALYZE_RATE_COUNT) {
    // The count already includes this frame, so a mask of 63 prints frames 64, 128 and so on, and
    // a mask of 0 prints all of them.
    print = (node->count & node->count_mask) == 0;
  } else {
    ULONG now = NowTicks();
    // The printed flag lets the first frame through whatever the tick count is. After that more
    // than the period must have passed: with 320 ticks, the next line comes at a difference of 321
    // or later.
    print = !node->printed || now - node->last_print > node->period_ticks;
    if (print) {
      // Stamped only when a line is printed; stamping every frame would let steady traffic silence
      // the leaf for good.
      node->last_print = now;
      node->printed = TRUE;
    }
  }
  if (print) PrintLeaf(data, length, node);
}

VOID ol_txrx_prot_an_log_frame(ol_txrx_prot_an* tree, const UCHAR* data, ULONG length) {
  ol_txrx_prot_an_walk(tree, data, length);
}
