// The radio's operation slots: routine pointers through which the 802.11 stack reaches the offload layer and the
// firmware, the shared stubs that unimplemented slots point to, and the wrappers that forward to single slots.
//
// The slot list below is the one source of the slot order: it declares the slots inside the radio record, fills
// the stub defaults and names the slots for diagnostics. Each entry is X(slot, routine type, default), where the
// default says who fills the slot:
//   OFFLOAD  offload control fills it when it attaches the device (null before that)
//   STACK    a routine of the 802.11 stack, installed by offload control or by attach
//   NEVER    never filled; every caller tests it for null
//   EMPTY, ZERO, NULLPTR, ONE, TWO, ALL_ONES   the shared stub of that result
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "umac/core/ieee80211_channel.h"

// Ties each slot to a function-pointer type and a default in one macro list, so that the table and
// the default filling cannot drift apart. Control runs in this order:
// ieee80211_radio_ops_set_defaults writes the stubs, offload control then overwrites the slots it
// implements, and callers go through the pointer directly or by a wrapper. Running the defaults
// again later would put stubs back over any stub-default slot that had been replaced. A stub has
// the full signature of its slot, so once the defaults are set such a slot can be called without a
// null test. OFFLOAD, STACK and NEVER slots get no stub and can still be null.
struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_scanner;
struct ieee80211_resmgr;

// ----- Shared stubs ----------------------------------------------------------------------------------------------
// One family of stubs for every slot shape: nothing, 0, a null pointer, 1, 2, 32, all ones, or the third argument.
template <class F>
struct ieee80211_stub;

// Splits a function-pointer type into its result R and its parameters A, so that each stub is an
// ordinary function of exactly that type. The primary template has no body, so a slot whose type
// is not a function pointer fails to compile instead of getting a wrong stub. Slots with the same
// shape and the same default share one stub address.
template <class R, class... A>
struct ieee80211_stub<R (*)(A...)> {
  // The return is dropped when R is void; otherwise a value-initialised R comes back. An EMPTY
  // slot with an int result, such as ic_fixed_rate_changed, therefore reports 0 just as a ZERO
  // slot would.
  static R nothing(A...) {
    if constexpr (!std::is_void_v<R>) return R();
  }
  // R() is 0 for an integer and a null pointer for a pointer type, and returning void() is legal
  // too, so one body covers the different result types in the list.
  static R zero(A...) { return R(); }
  // Gives the same result as zero; the separate name lets the list show that a slot such as
  // ic_get_dfs_handle answers with a pointer.
  static R null(A...) { return R(); }
  // The C-style cast lets one body serve integer, pointer and void results: (int)1 is 1 and
  // (void)1 discards the value. A static_cast would reject the pointer types, for which fill_stub
  // compiles this stub as well.
  static R one(A...) { return (R)1; }
  static R two(A...) { return (R)2; }
  static R thirtytwo(A...) { return (R)32; }
  // The complement is taken at pointer width before the cast, so no upper bits are lost: the
  // result is -1 as int and 0xFFFFFFFF as ULONG. For a pointer result it is a non-null value, so a
  // null test would not catch it.
  static R all_ones(A...) { return (R)~(ULONG_PTR)0; }
  // Needs a signature with at least three parameters. Members of a class template are compiled
  // only when used, so shorter signatures still work as long as nothing takes the address of this
  // stub for them.
  static R third_arg(A... args) {
    // The parameters are lvalues here, so the tuple holds references to them and copies nothing.
    auto t = std::forward_as_tuple(args...);
    // The index counts from zero: for a call with (ic, freq, flags) the result is flags, cast to
    // R.
    return (R)std::get<2>(t);
  }
};

// A signature with a C ellipsis is a different type from one without it, so it needs its own
// specialisation; ieee80211_op_generic lands here with R as LONG_PTR and A as void*. Arguments
// behind the ellipsis have no name or type, so the stubs ignore them and this family has no
// third_arg. Callers get no type checking either: after the default promotions, where a USHORT
// becomes an int, each argument must have the type that the installed routine reads.
template <class R, class... A>
struct ieee80211_stub<R (*)(A..., ...)> {
  // With ieee80211_op_generic the result is LONG_PTR, so an EMPTY slot of that shape, such as
  // ic_input_hook, returns 0 rather than an undefined value.
  static R nothing(A..., ...) {
    if constexpr (!std::is_void_v<R>) return R();
  }
  // No argument is touched, so when a slot such as ic_dfs_get_thresholds still holds this stub, a
  // buffer passed to it keeps its old contents although the call returns normally.
  static R zero(A..., ...) { return R(); }
  static R null(A..., ...) { return R(); }
  // Support queries such as ic_wow_is_supported get this stub, so they answer yes until an
  // implementation replaces them.
  static R one(A..., ...) { return (R)1; }
  // ic_wow_num_arp_addrs and ic_wow_num_ns_addrs report a count of 2 through this stub, whatever
  // arguments they are given.
  static R two(A..., ...) { return (R)2; }
  static R thirtytwo(A..., ...) { return (R)32; }
  // The default of ic_get_current_tsf. Because the complement is taken at pointer width, a 64-bit
  // LONG_PTR reads -1; starting from a 32-bit ~0u it would read 4294967295, and a test against -1
  // would fail.
  static R all_ones(A..., ...) { return (R)~(ULONG_PTR)0; }
};

// ----- Records the slots pass -----------------------------------------------------------------------------------
// `ic_get_channel_noise`: the channel asked about and the noise value.
typedef struct ieee80211_chan_noise {
  // wlan_get_channel_noise initialises the record by position as {channel, value}. If the two
  // fields were swapped, a ULONG would go into a USHORT, which brace initialisation rejects as
  // narrowing.
  USHORT channel;
  // Alignment puts two bytes of padding before this field, making the record 8 bytes long. Compare
  // records field by field, since the padding holds no defined value.
  ULONG value;
} ieee80211_chan_noise;

// `ic_radio_default_hook`: the 20-MHz channels the current channel covers.
#define IEEE80211_SUBCHAN_MAX 4
// The caller supplies the list and the hook fills it. Four entries reach up to 80 MHz, as 80 / 20
// = 4; a 160-MHz channel would need eight, so the maximum has to grow before a wider channel can
// be listed.
typedef struct ieee80211_subchannel_list {
  // The number of entries in use at the start of chans, which must not exceed
  // IEEE80211_SUBCHAN_MAX: 1 for a 20-MHz channel, 2 for 40 MHz and 4 for 80 MHz.
  ULONG count;
  // These point at channel records and hold no copies, so the list is usable only as long as those
  // records exist.
  ieee80211_channel* chans[IEEE80211_SUBCHAN_MAX];
} ieee80211_subchannel_list;

// ----- Slot shapes -----------------------------------------------------------------------------------------------
typedef LONG_PTR (*ieee80211_op_generic)(void* obj, ...);  // a slot whose arguments belong to offload control alone
// With no result, a caller cannot learn whether the routine worked; wlan_pdev_tx_unpause is void
// for the same reason.
typedef void (*ieee80211_op_radio)(ieee80211_radio* ic);
// The meaning of the result depends on the slot: ic_radio_busy answers a question and defaults to
// 0, ic_crypto_offload_mode reports a mode and defaults to 2, and ic_thermal_start performs an
// action.
typedef int (*ieee80211_op_radio_int)(ieee80211_radio* ic);
// ic_reset_start and ic_reset_end have this shape and default to ZERO, so a reset sequence can
// call both without a null test once the defaults are set.
typedef int (*ieee80211_op_radio_val)(ieee80211_radio* ic, ULONG value);
// Under an EMPTY stub the value is dropped without notice. With ic_set_dev_param_14 and
// ic_get_dev_param_14 both at their defaults, setting 5 and then reading gives 0.
typedef void (*ieee80211_op_radio_set)(ieee80211_radio* ic, ULONG value);
// Differs from ieee80211_op_radio_set only in the sign of the value, but that makes it a separate
// type: a routine taking ULONG cannot be installed in ic_set_attach_default_a without a cast.
typedef void (*ieee80211_op_radio_set_signed)(ieee80211_radio* ic, LONG value);
// The whole ULONG is the value and there is no separate status, so a 0 from a ZERO stub looks the
// same as a real 0. The same shape is used with OFFLOAD, ZERO and NEVER defaults, so check the
// slot's entry in the list before calling it without a null test.
typedef ULONG (*ieee80211_op_radio_get)(ieee80211_radio* ic);
// Most slots of this shape are OFFLOAD and stay null until offload control attaches;
// ic_fixed_rate_changed is EMPTY and can be called as soon as the defaults are set.
typedef int (*ieee80211_op_vap)(ieee80211_vap* vap);
// The slots of this shape are all OFFLOAD, so settings such as ic_set_safemode have no stub to
// fall back on before attach.
typedef int (*ieee80211_op_vap_val)(ieee80211_vap* vap, ULONG value);
// Every slot of this shape is an OFFLOAD slot without a result. Before offload control fills them,
// node code that runs early must test for null.
typedef void (*ieee80211_op_node)(ieee80211_node* ni);
// Shared by ic_vap_create and ic_vap_create_no_vdev, so the compiler cannot notice if one routine
// is installed in the place of the other. The result is the vap itself, not a status code.
typedef ieee80211_vap* (*ieee80211_op_vap_create)(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags,
                                                   const UCHAR* mac, PVOID extra);
// Takes a vap that already exists, unlike ic_vap_create, which returns one; the int result is
// therefore free to carry a status.
typedef int (*ieee80211_op_vap_create_vdev)(ieee80211_vap* vap, ULONG opmode);
// ic_vap_delete and ic_vap_free both have this shape and report nothing, whereas
// ic_vap_delete_vdev uses ieee80211_op_vap and returns an int.
typedef void (*ieee80211_op_vap_void)(ieee80211_vap* vap);
// The address is read-only to the routine. ic_vap_stop_all_macaddr defaults to ZERO, so without an
// implementation the call returns 0 and stops nothing.
typedef int (*ieee80211_op_radio_mac)(ieee80211_radio* ic, const UCHAR* mac);
typedef int (*ieee80211_op_radio_mac_id)(ieee80211_radio* ic, const UCHAR* mac, ULONG id);
// The buffer is an untyped pointer, so the compiler accepts any object pointer; the caller must
// pass the kind of buffer that the routine behind ic_mgtstart expects.
typedef int (*ieee80211_op_radio_buf)(ieee80211_radio* ic, PVOID wbuf);
// Takes a channel record and not a channel number. ic_find_channel returns such a record from a
// frequency and flags, so its result has the type needed here.
typedef int (*ieee80211_op_set_channel)(ieee80211_radio* ic, ieee80211_channel* chan);
// In 802.11 numbering, 5180 MHz is channel 36, as (5180 - 5000) / 5 = 36, and 2412 MHz is channel
// 1. The radio is a parameter here, while the reverse shape ieee80211_op_ieee2mhz has none.
typedef ULONG (*ieee80211_op_mhz2ieee)(ieee80211_radio* ic, ULONG freq, ULONG flags);
// The result is signed, so it can be negative; the ZERO stub returns 0, which cannot be told from
// a measured 0. wlan_get_channel_noise passes 0 as the last argument.
typedef LONG (*ieee80211_op_chan_noise)(ieee80211_radio* ic, ieee80211_chan_noise* rec, ULONG zero);
// The default of ic_get_channel_stats is EMPTY, which writes through none of the pointers.
// Initialise whatever they point to before the call, because there is no result to show that
// nothing was filled in.
typedef void (*ieee80211_op_chan_stats)(ieee80211_radio* ic, ieee80211_channel* chan, PVOID a, PVOID b, PVOID c);
// The line is passed as a finished string without format arguments, so formatting must be done
// before the call. The first argument can be a radio or a vap, and its type does not tell the
// routine which one it got.
typedef void (*ieee80211_op_log)(void* radio_or_vap, const char* line);
// Both band limits travel in one call, so a caller that wants to change one of them must supply
// the other as well.
typedef void (*ieee80211_op_txpower)(ieee80211_radio* ic, ULONG limit2g, ULONG limit5g, ULONG apply);
// Handles one band per call, selected by is2g, unlike ieee80211_op_txpower. Its slot
// ic_set_txpower_adjust is NEVER, so the null test is mandatory.
typedef void (*ieee80211_op_txpower_adjust)(ieee80211_radio* ic, ULONG value, ULONG is2g);
// The parameter number is not an argument: it is fixed by the slot, as in ic_set_dev_param_10.
// Slots of this shape are NEVER, so they have no stub to absorb a call.
typedef void (*ieee80211_op_dev_param_set)(ieee80211_radio* ic, ULONG value, ULONG value2);
// ic_get_phy_stats is NEVER while ic_reset_phy_stats is EMPTY, so the reset can be called once the
// defaults are set, but the get needs a null test.
typedef void (*ieee80211_op_phy_stats)(ieee80211_radio* ic, ULONG mode);
typedef void (*ieee80211_op_reset_phy_stats)(ieee80211_radio* ic, ULONG zero, ULONG size);
// One slot covers all parameters here, so the number is passed in, unlike the numbered set and get
// slots. The default result of ic_dev_param_check is 0 whatever the parameter and value are.
typedef int (*ieee80211_op_dev_param_check)(ieee80211_radio* ic, ULONG param, ULONG value);
// Receives no radio, so the width has to be worked out from the channel record that is passed.
typedef int (*ieee80211_op_chan_width)(ieee80211_channel* chan);
// The routine returns nothing; the caller learns how many channels it got from out->count, so out
// must point to a real list.
typedef void (*ieee80211_op_default_hook)(ieee80211_radio* ic, ieee80211_subchannel_list* out);
// ic_find_channel is a STACK slot, which setting the defaults leaves as it is; it can be called
// only after its routine has been installed.
typedef ieee80211_channel* (*ieee80211_op_find_channel)(ieee80211_radio* ic, ULONG freq, ULONG flags);
// The inverse of ieee80211_op_mhz2ieee: channel 36 in the 5-GHz band is 5000 + 5 * 36 = 5180 MHz.
// No radio is passed, so the routine has only the number and the flags to go by.
typedef ULONG (*ieee80211_op_ieee2mhz)(ULONG chan, ULONG flags);
// The handle is opaque to the caller. ic_get_dfs_handle has a NULLPTR default, so the call itself
// needs no null test after the defaults are set, but its result does.
typedef PVOID (*ieee80211_op_dfs_handle)(ieee80211_radio* ic);
typedef ieee80211_resmgr* (*ieee80211_op_resmgr_create)(ieee80211_radio* ic, ULONG zero);
// A callback type for ieee80211_op_scanner_create, not the type of a slot. It is the same type as
// ieee80211_op_vap, so the compiler treats the two names as one.
typedef int (*ieee80211_op_vap_ready)(ieee80211_vap* vap);
// Serves two parameters of ieee80211_op_scanner_create and is the same type as
// ieee80211_op_radio_int.
typedef int (*ieee80211_op_radio_idle)(ieee80211_radio* ic);
// Takes the address of a scanner pointer, so the routine can store the new scanner there while the
// int result stays free for a status. The last two callbacks have the same type, so exchanging
// radio_idle and tx_idle by mistake would still compile.
typedef int (*ieee80211_op_scanner_create)(ieee80211_scanner** field, ieee80211_radio* ic, PVOID osdev,
                                           ieee80211_op_vap_ready vap_ready, ieee80211_op_radio_idle radio_idle,
                                           ieee80211_op_radio_idle tx_idle);
// Returns a status, whereas the get shape below returns the parameter as ULONG and so has no
// separate way to report an error.
typedef int (*ieee80211_op_vap_set_param)(ieee80211_vap* vap, ULONG id, ULONG value);
typedef ULONG (*ieee80211_op_vap_get_param)(ieee80211_vap* vap, ULONG index, ULONG value);
// The four values share one type, so only their order tells them apart; wlan_set_chan_time_quota
// passes them on in the same order.
typedef int (*ieee80211_op_chan_time_quota)(ieee80211_radio* ic, ULONG a, ULONG b, ULONG c, ULONG d);
// ic_acs_scan_hook is EMPTY, but because the result is int its stub still returns 0; a caller
// cannot tell from 0 alone that a scan was started.
typedef int (*ieee80211_op_acs_scan)(ieee80211_radio* ic, ULONG start);
typedef int (*ieee80211_op_hw_retry)(ieee80211_vap* vap, ULONG a, ULONG b);
// The station SMPS-parameter slot: (vap, parameter 0 to 4, value) -> status.
typedef LONG (*ieee80211_op_sta_smps_param)(ieee80211_vap* vap, ULONG param, ULONG value);
// The same type as ieee80211_op_radio_set under another name. ic_wds_hook is NEVER, so it has to
// be tested for null before each call.
typedef void (*ieee80211_op_wds)(ieee80211_radio* ic, ULONG value);
// (node, SM power save enabled, dynamic SM power save, rate change): the peer's SM power-save state to the firmware.
typedef int (*ieee80211_op_node_smps)(ieee80211_node* ni, ULONG enabled, ULONG dynamic, ULONG rate_change);
// (node, selection): one of the node's settings to the data-path peer (2 QoS, 3 U-APSD, 4 security type).
typedef void (*ieee80211_op_node_caps)(ieee80211_node* ni, ULONG selection);
// One slot serves several rates: kind selects which one the routine reports for the node.
typedef int (*ieee80211_op_node_getrate)(ieee80211_node* ni, ULONG kind);
// ic_node_alloc is a STACK slot, so setting the defaults gives it no stub, and it must be
// installed before the first node is allocated.
typedef ieee80211_node* (*ieee80211_op_node_alloc)(ieee80211_vap* vap, const UCHAR* mac, int temporary);
// (node, sample, flags): the RSSI of the node; the default reads ni_rssi and ignores the other two.
typedef LONG (*ieee80211_op_node_getrssi)(ieee80211_node* ni, LONG sample, ULONG flags);
typedef void (*ieee80211_op_node_authorize)(ieee80211_node* ni, int authorized);
// Takes a node rather than a vap, as does the probe-response slot ic_prb_rsp_template_update,
// which has no length argument.
typedef void (*ieee80211_op_bcn_tmpl)(ieee80211_node* ni, ULONG extra_len);
// The length is passed separately, so the routine must not read past len bytes of ie; the element
// is read-only to it.
typedef void (*ieee80211_op_wfd_ie)(ieee80211_node* ni, const UCHAR* ie, ULONG len);
typedef int (*ieee80211_op_bcn_filter)(ieee80211_vap* vap, const ULONG* map);  // map null: the default elements
// The set half of three slot pairs for the RSSI threshold, the RSSI change threshold and the
// beacon roam scan period. Both radio and vap are passed, so the routine need not look the radio
// up from the vap.
typedef ULONG (*ieee80211_op_vap_threshold)(ieee80211_radio* ic, ieee80211_vap* vap, ULONG value);
// Clearing has its own slot and carries no value, so no ULONG has to be reserved to mean that the
// threshold is off.
typedef ULONG (*ieee80211_op_vap_threshold_clear)(ieee80211_radio* ic, ieee80211_vap* vap);
// Both arguments are outputs: the routine hands back a pointer to its bytes and their length
// instead of copying into a caller's buffer. The bytes are const, so the caller may read them but
// not change them.
typedef void (*ieee80211_op_txbf_buffer)(ieee80211_radio* ic, const UCHAR** data, ULONG* len);

// ----- The slot list, in record order ---------------------------------------------------------------------------
#define IEEE80211_RADIO_WMM_OPS(X)                                  \
  X(ic_wmm_update, ieee80211_op_radio_int, OFFLOAD)                 \
  X(ic_wmm_vdev_set_params, ieee80211_op_vap, OFFLOAD)              \
  X(ic_wmm_addts, ieee80211_op_generic, OFFLOAD)                    \
  X(ic_wmm_delts, ieee80211_op_generic, OFFLOAD)

// Entries are written one after another without separators, so the macro passed as X must supply
// its own comma or semicolon. The group headings use block comments because the lines are joined
// before comments are removed: a line comment would swallow the rest of the list. Inserting or
// moving an entry changes the slot order, so everything compiled against the radio record must be
// rebuilt together. Changing a default from a stub to OFFLOAD or NEVER removes the guarantee of a
// callable slot, so check its callers for null tests first.
#define IEEE80211_RADIO_OPS(X)                                                     \
  /* vap and vdev management */                                                    \
  X(ic_change_vdev_type, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_vap_create, ieee80211_op_vap_create, OFFLOAD)                               \
  X(ic_vap_create_no_vdev, ieee80211_op_vap_create, OFFLOAD)                       \
  X(ic_vap_create_vdev, ieee80211_op_vap_create_vdev, OFFLOAD)                     \
  X(ic_vap_delete, ieee80211_op_vap_void, OFFLOAD)                                 \
  X(ic_reset_vdevs, ieee80211_op_radio_int, OFFLOAD)                               \
  X(ic_vap_delete_vdev, ieee80211_op_vap, OFFLOAD)                                 \
  X(ic_vap_free, ieee80211_op_vap_void, OFFLOAD)                                   \
  X(ic_vap_alloc_macaddr, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_vap_free_macaddr, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_mgtstart, ieee80211_op_radio_buf, OFFLOAD)                                  \
  X(ic_reset_start, ieee80211_op_radio_val, ZERO)                                  \
  X(ic_vap_stop_all, ieee80211_op_radio_int, ZERO)                                 \
  X(ic_reset_end, ieee80211_op_radio_val, ZERO)                                    \
  X(ic_vap_stop_all_macaddr, ieee80211_op_radio_mac, ZERO)                         \
  X(ic_set_macaddr_by_id, ieee80211_op_radio_mac_id, OFFLOAD)                      \
  /* regulatory */                                                                 \
  X(ic_get_country_info, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_get_country_iso, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_set_country, ieee80211_op_generic, OFFLOAD)                                 \
  X(ic_set_regdomain, ieee80211_op_generic, OFFLOAD)                               \
  X(ic_regdmn_reset, ieee80211_op_generic, OFFLOAD)                                \
  X(ic_get_dfs_domain, ieee80211_op_radio_get, OFFLOAD)                            \
  X(ic_find_country_code, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_get_ctl_by_iso, ieee80211_op_generic, OFFLOAD)                              \
  X(ic_set_regdmn_param, ieee80211_op_generic, NEVER)                              \
  /* protocol, node and scan hooks */                                              \
  X(ic_set_slot_time, ieee80211_op_radio_int, OFFLOAD)                             \
  X(ic_set_idle_ps_config, ieee80211_op_generic, OFFLOAD)                          \
  X(ic_newassoc, ieee80211_op_generic, OFFLOAD)                                    \
  X(ic_beacon_received, ieee80211_op_generic, EMPTY)                               \
  X(ic_node_alloc, ieee80211_op_node_alloc, STACK)                                 \
  X(ic_node_free, ieee80211_op_node, OFFLOAD)                                      \
  X(ic_node_cleanup, ieee80211_op_node, OFFLOAD)                                   \
  X(ic_node_getrssi, ieee80211_op_node_getrssi, STACK)                             \
  X(ic_node_getrate, ieee80211_op_node_getrate, OFFLOAD)                           \
  X(ic_node_authorize, ieee80211_op_node_authorize, OFFLOAD)                         \
  X(ic_node_update_caps, ieee80211_op_node_caps, OFFLOAD)                          \
  X(ic_node_dhcp_update, ieee80211_op_node, OFFLOAD)                               \
  X(ic_scan_foreign_chan_enter, ieee80211_op_generic, EMPTY)                       \
  X(ic_scan_bss_chan_enter, ieee80211_op_generic, EMPTY)                           \
  X(ic_scan_start_hook, ieee80211_op_generic, NEVER)                               \
  X(ic_scan_end_hook, ieee80211_op_generic, NEVER)                                 \
  X(ic_set_channel, ieee80211_op_set_channel, OFFLOAD)                             \
  X(ic_update_protmode, ieee80211_op_vap, OFFLOAD)                                 \
  X(ic_update_rssi_thres, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_set_roam_rssi_threshold, ieee80211_op_generic, OFFLOAD)                     \
  X(ic_set_roam_rssi_change_threshold, ieee80211_op_generic, OFFLOAD)              \
  X(ic_set_roam_scan_period, ieee80211_op_generic, OFFLOAD)                        \
  X(ic_set_roam_ap_profile, ieee80211_op_generic, OFFLOAD)                         \
  X(ic_set_roam_channel_list, ieee80211_op_generic, OFFLOAD)                       \
  X(ic_set_roam_scan_mode, ieee80211_op_generic, OFFLOAD)                          \
  X(ic_radio_busy, ieee80211_op_radio_int, ZERO)                                   \
  X(ic_mhz2ieee, ieee80211_op_mhz2ieee, OFFLOAD)                                   \
  X(ic_chwidth_change, ieee80211_op_node, OFFLOAD)                                 \
  X(ic_ni_phymode_change, ieee80211_op_node, OFFLOAD)                              \
  X(ic_nss_change, ieee80211_op_node, OFFLOAD)                                     \
  X(ic_htcap_hook, ieee80211_op_generic, NEVER)                                    \
  X(ic_send_action_hook_a, ieee80211_op_generic, EMPTY)                            \
  X(ic_send_action_hook_b, ieee80211_op_generic, EMPTY)                            \
  X(ic_recv_action_query, ieee80211_op_generic, ZERO)                              \
  X(ic_recv_action_hook, ieee80211_op_generic, EMPTY)                              \
  X(ic_complete_wbuf_hook_a, ieee80211_op_generic, EMPTY)                          \
  X(ic_recv_action_hook_b, ieee80211_op_generic, EMPTY)                            \
  X(ic_addba_send, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_delba_send, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_complete_wbuf_hook_b, ieee80211_op_generic, EMPTY)                          \
  X(ic_addba_setresponse, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_send_singleamsdu, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_addba_clearresponse, ieee80211_op_node, OFFLOAD)                            \
  X(ic_node_set_param, ieee80211_op_node_smps, OFFLOAD)                            \
  X(ic_input_hook, ieee80211_op_generic, EMPTY)                                    \
  /* channel statistics, privacy and transmit power */                             \
  X(ic_get_channel_noise, ieee80211_op_chan_noise, ZERO)                           \
  X(ic_get_channel_stats, ieee80211_op_chan_stats, EMPTY)                          \
  X(ic_fixed_rate_changed, ieee80211_op_vap, EMPTY)                                \
  X(ic_set_safemode, ieee80211_op_vap_val, OFFLOAD)                                \
  X(ic_set_privacy_filters, ieee80211_op_vap, OFFLOAD)                             \
  X(ic_set_drop_unencrypted, ieee80211_op_vap_val, OFFLOAD)                        \
  X(ic_set_snr_cal_count, ieee80211_op_vap_val, OFFLOAD)                           \
  X(ic_get_dfs_handle, ieee80211_op_dfs_handle, NULLPTR)                           \
  X(ic_set_txpower, ieee80211_op_txpower, OFFLOAD)                                 \
  X(ic_set_txpower_adjust, ieee80211_op_txpower_adjust, NEVER)                     \
  X(ic_download_ctl_bin, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_switch_ctl_table, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_get_current_ctl, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_node_get_maxphyrate, ieee80211_op_generic, OFFLOAD)                         \
  X(ic_get_current_tsf, ieee80211_op_generic, ALL_ONES)                            \
  X(ic_query_radio_param, ieee80211_op_generic, ZERO)                              \
  X(ic_set_dev_param_10, ieee80211_op_dev_param_set, NEVER)                        \
  X(ic_get_dev_param_10, ieee80211_op_radio_get, NEVER)                            \
  X(ic_set_dev_param_11, ieee80211_op_dev_param_set, NEVER)                        \
  X(ic_get_dev_param_11, ieee80211_op_radio_get, NEVER)                            \
  X(ic_set_dev_param_12, ieee80211_op_dev_param_set, NEVER)                        \
  X(ic_get_dev_param_12, ieee80211_op_radio_get, NEVER)                            \
  X(ic_set_dev_param_27, ieee80211_op_dev_param_set, NEVER)                        \
  X(ic_get_dev_param_27, ieee80211_op_radio_get, NEVER)                            \
  X(ic_request_stats, ieee80211_op_generic, OFFLOAD)                               \
  X(ic_request_estimated_linkspeed, ieee80211_op_generic, OFFLOAD)                 \
  X(ic_get_phy_stats, ieee80211_op_phy_stats, NEVER)                               \
  X(ic_reset_phy_stats, ieee80211_op_reset_phy_stats, EMPTY)                       \
  X(ic_log, ieee80211_op_log, EMPTY)                                               \
  X(ic_get_hw_subversion, ieee80211_op_radio_get, OFFLOAD)                         \
  X(ic_is_offload, ieee80211_op_radio_int, OFFLOAD)                                \
  X(ic_dev_param_check, ieee80211_op_dev_param_check, ZERO)                        \
  /* radio defaults and their getters */                                           \
  X(ic_get_protmode, ieee80211_op_radio_get, OFFLOAD)                              \
  X(ic_get_dev_param_14, ieee80211_op_radio_get, ZERO)                             \
  X(ic_get_chan_width, ieee80211_op_chan_width, OFFLOAD)                           \
  X(ic_get_dev_param_15, ieee80211_op_radio_get, OFFLOAD)                          \
  X(ic_get_dev_param_16, ieee80211_op_radio_get, ZERO)                             \
  X(ic_get_chan_ext_offset, ieee80211_op_radio_int, OFFLOAD)                       \
  X(ic_set_protmode, ieee80211_op_radio_set, OFFLOAD)                              \
  X(ic_set_dev_param_14, ieee80211_op_radio_set, EMPTY)                            \
  X(ic_set_pdev_option, ieee80211_op_radio_set, OFFLOAD)                           \
  X(ic_set_attach_default_a, ieee80211_op_radio_set_signed, EMPTY)                 \
  X(ic_set_dev_param_16, ieee80211_op_radio_set, EMPTY)                            \
  X(ic_set_attach_default_b, ieee80211_op_radio_set, EMPTY)                        \
  /* ciphers, radar and beacon */                                                  \
  X(ic_crypto_offload_mode, ieee80211_op_radio_int, TWO)                           \
  X(ic_set_crypto_param, ieee80211_op_radio_val, OFFLOAD)                          \
  X(ic_dfs_usenol, ieee80211_op_radio_int, OFFLOAD)                                \
  X(ic_dfs_get_domain, ieee80211_op_radio_get, OFFLOAD)                            \
  X(ic_get_radio_state, ieee80211_op_radio_get, OFFLOAD)                           \
  X(ic_set_vap_rssi_threshold, ieee80211_op_vap_threshold, OFFLOAD)               \
  X(ic_clear_vap_rssi_threshold, ieee80211_op_vap_threshold_clear, OFFLOAD)       \
  X(ic_set_rssi_change_threshold, ieee80211_op_vap_threshold, OFFLOAD)            \
  X(ic_clear_rssi_change_threshold, ieee80211_op_vap_threshold_clear, OFFLOAD)    \
  X(ic_set_bcn_roam_scan_period, ieee80211_op_vap_threshold, OFFLOAD)             \
  X(ic_clear_bcn_roam_scan_period, ieee80211_op_vap_threshold_clear, OFFLOAD)     \
  X(ic_wds_hook, ieee80211_op_wds, NEVER)                                          \
  X(ic_dfs_ensure_attached, ieee80211_op_radio_int, OFFLOAD)                       \
  X(ic_dfs_attach, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_dfs_detach, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_dfs_enable, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_dfs_disable, ieee80211_op_generic, OFFLOAD)                                 \
  X(ic_dfs_get_thresholds, ieee80211_op_generic, ZERO)                             \
  X(ic_dfs_get_caps, ieee80211_op_generic, OFFLOAD)                                \
  X(ic_dfs_cac_state, ieee80211_op_generic, OFFLOAD)                               \
  X(ic_dfs_clist_update, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_dfs_mark, ieee80211_op_generic, OFFLOAD)                                    \
  X(ic_dfs_clear_chan_flags, ieee80211_op_generic, OFFLOAD)                        \
  X(ic_radio_default_hook, ieee80211_op_default_hook, STACK)                       \
  X(ic_find_channel, ieee80211_op_find_channel, STACK)                             \
  X(ic_ieee2mhz, ieee80211_op_ieee2mhz, STACK)                                     \
  X(ic_dfs_control, ieee80211_op_generic, OFFLOAD)                                 \
  X(ic_start_csa, ieee80211_op_generic, OFFLOAD)                                   \
  X(ic_start_ecsa, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_resmgr_create, ieee80211_op_resmgr_create, OFFLOAD)                         \
  X(ic_scanner_create, ieee80211_op_scanner_create, OFFLOAD)                       \
  X(ic_prb_rsp_template_update, ieee80211_op_node, OFFLOAD)                        \
  X(ic_beacon_template_update, ieee80211_op_bcn_tmpl, OFFLOAD)                     \
  X(ic_beacon_wfd_ie_update, ieee80211_op_wfd_ie, OFFLOAD)                         \
  X(ic_vap_set_param, ieee80211_op_vap_set_param, OFFLOAD)                         \
  X(ic_vap_get_param, ieee80211_op_vap_get_param, OFFLOAD)                         \
  X(ic_node_add_wds_entry, ieee80211_op_generic, OFFLOAD)                          \
  X(ic_node_del_wds_entry, ieee80211_op_generic, OFFLOAD)                          \
  /* wake on wireless (offload control's OS-interface table and suspend/resume) */ \
  X(ic_wow_is_supported, ieee80211_op_generic, ONE)                                \
  X(ic_wow_enable, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_wow_wakeup, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_wow_add_wakeup_event, ieee80211_op_generic, OFFLOAD)                        \
  X(ic_wow_set_flags, ieee80211_op_generic, OFFLOAD)                               \
  X(ic_wow_get_flags, ieee80211_op_generic, OFFLOAD)                               \
  X(ic_wow_add_pattern, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_wow_add_pattern_mask, ieee80211_op_generic, OFFLOAD)                        \
  X(ic_wow_remove_pattern, ieee80211_op_generic, OFFLOAD)                          \
  X(ic_wow_reserved_a, ieee80211_op_generic, ZERO)                                 \
  X(ic_wow_get_wakeup_reason, ieee80211_op_generic, OFFLOAD)                       \
  X(ic_wow_get_wakeup_reason_ext, ieee80211_op_generic, OFFLOAD)                   \
  X(ic_wow_reserved_b, ieee80211_op_generic, ZERO)                                 \
  X(ic_wow_set_assoc_id, ieee80211_op_generic, EMPTY)                              \
  X(ic_wow_reserved_c, ieee80211_op_generic, EMPTY)                                \
  X(ic_wow_reserved_d, ieee80211_op_generic, ZERO)                                 \
  X(ic_wow_reset_wakeup_info, ieee80211_op_generic, OFFLOAD)                       \
  X(ic_wow_set_enabled_vdevs, ieee80211_op_generic, OFFLOAD)                       \
  X(ic_wow_get_enabled_vdevs, ieee80211_op_generic, OFFLOAD)                       \
  X(ic_wow_proto_offload_supported, ieee80211_op_generic, ONE)                     \
  X(ic_wow_arp_offload_supported, ieee80211_op_generic, ONE)                       \
  X(ic_wow_ns_offload_supported, ieee80211_op_generic, ONE)                        \
  X(ic_wow_gtk_rekey_supported, ieee80211_op_generic, ONE)                         \
  X(ic_wow_4way_offload_supported, ieee80211_op_generic, ONE)                      \
  X(ic_wow_num_arp_addrs, ieee80211_op_generic, TWO)                               \
  X(ic_wow_num_ns_addrs, ieee80211_op_generic, TWO)                                \
  X(ic_wow_set_arp_info, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_wow_set_ns_info, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_wow_install_arp_ns_info, ieee80211_op_generic, OFFLOAD)                     \
  X(ic_wow_add_gtk_info, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_wow_remove_offload_info, ieee80211_op_generic, OFFLOAD)                     \
  X(ic_wow_install_gtk_info, ieee80211_op_generic, OFFLOAD)                        \
  X(ic_wow_read_gtk_info, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_wow_update_igtk, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_wow_set_bip_workaround, ieee80211_op_generic, OFFLOAD)                      \
  X(ic_wow_get_bip_workaround, ieee80211_op_generic, OFFLOAD)                      \
  X(ic_wow_offload_param_query, ieee80211_op_generic, OFFLOAD)                     \
  X(ic_wow_set_wake_event_info, ieee80211_op_generic, OFFLOAD)                     \
  X(ic_wow_get_wake_event_info, ieee80211_op_generic, OFFLOAD)                     \
  X(ic_wow_enable_arp_offload, ieee80211_op_generic, OFFLOAD)                      \
  X(ic_wow_enable_ndp_offload, ieee80211_op_generic, OFFLOAD)                      \
  X(ic_wow_reset_arp_ndp_offload, ieee80211_op_generic, OFFLOAD)                   \
  X(ic_chatter_set_mode, ieee80211_op_generic, OFFLOAD)                            \
  /* power save */                                                                 \
  X(ic_power_attach, ieee80211_op_generic, OFFLOAD)                                \
  X(ic_power_detach, ieee80211_op_generic, OFFLOAD)                                \
  X(ic_power_vattach, ieee80211_op_generic, OFFLOAD)                               \
  X(ic_power_vdetach, ieee80211_op_generic, OFFLOAD)                               \
  X(ic_power_set_pspoll, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_power_set_zero_power, ieee80211_op_generic, OFFLOAD)                        \
  X(ic_power_set_zero_power_ps_count, ieee80211_op_generic, OFFLOAD)               \
  X(ic_power_set_continue_pspoll, ieee80211_op_generic, OFFLOAD)                   \
  X(ic_power_get_pspoll, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_power_get_zero_power, ieee80211_op_generic, OFFLOAD)                        \
  X(ic_power_get_zero_power_ps_count, ieee80211_op_generic, OFFLOAD)               \
  X(ic_power_get_continue_pspoll, ieee80211_op_generic, OFFLOAD)                   \
  X(ic_power_offload_state_a, ieee80211_op_generic, OFFLOAD)                       \
  X(ic_power_offload_state_b, ieee80211_op_generic, OFFLOAD)                       \
  X(ic_power_set_mode, ieee80211_op_generic, OFFLOAD)                              \
  X(ic_power_get_state, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_power_get_policy, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_power_dtim_method, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_power_get_powersave, ieee80211_op_generic, NEVER)                           \
  X(ic_power_offload_a, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_power_offload_b, ieee80211_op_generic, OFFLOAD)                             \
  X(ic_power_force_sleep, ieee80211_op_generic, OFFLOAD)                           \
  /* remaining slots */                                                            \
  X(ic_acs_scan_hook, ieee80211_op_acs_scan, EMPTY)                                \
  X(ic_mcast_group_update, ieee80211_op_generic, OFFLOAD)                          \
  X(ic_power_notify_state, ieee80211_op_generic, OFFLOAD)                          \
  X(ic_set_membership, ieee80211_op_generic, OFFLOAD)                              \
  X(ic_set_user_position, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_set_beacon_filter, ieee80211_op_bcn_filter, OFFLOAD)                        \
  X(ic_remove_beacon_filter, ieee80211_op_vap, OFFLOAD)                            \
  X(ic_set_param_45, ieee80211_op_generic, OFFLOAD)                                \
  X(ic_get_txbf_capture, ieee80211_op_txbf_buffer, OFFLOAD)                        \
  X(ic_get_txbf_upload, ieee80211_op_txbf_buffer, OFFLOAD)                         \
  X(ic_csa_offload_enable, ieee80211_op_generic, OFFLOAD)                          \
  X(ic_csa_offload_chanswitch_done, ieee80211_op_generic, OFFLOAD)                 \
  X(ic_enable_obss_scan, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_disable_obss_scan, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_d0pc_rxfilter_getcount, ieee80211_op_generic, OFFLOAD)                      \
  X(ic_d0pc_rxfilter_clear, ieee80211_op_generic, OFFLOAD)                         \
  X(ic_d0pc_rxfilter_set, ieee80211_op_generic, OFFLOAD)                           \
  X(ic_set_p2p_go_oppps, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_set_p2p_go_noa, ieee80211_op_generic, OFFLOAD)                              \
  X(ic_get_dev_param_28, ieee80211_op_radio_get, OFFLOAD)                          \
  X(ic_vap_flush_tid_queue, ieee80211_op_vap, OFFLOAD)                             \
  X(ic_check_hang, ieee80211_op_generic, OFFLOAD)                                  \
  X(ic_set_vap_bss_chan_latency, ieee80211_op_generic, OFFLOAD)                    \
  X(ic_set_hw_retry_cts2s, ieee80211_op_hw_retry, OFFLOAD)                         \
  X(ic_sta_smps_param, ieee80211_op_sta_smps_param, NEVER)                         \
  X(ic_set_chan_time_quota, ieee80211_op_chan_time_quota, OFFLOAD)                 \
  X(ic_set_adaptive_ocs, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_thermal_set_throttle_level, ieee80211_op_radio_val, OFFLOAD)                \
  X(ic_thermal_start, ieee80211_op_radio_int, OFFLOAD)                             \
  X(ic_thermal_stop, ieee80211_op_radio_int, OFFLOAD)                              \
  X(ic_set_pcielp_txbuf, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_get_mib_counters, ieee80211_op_generic, OFFLOAD)                            \
  X(ic_get_chan_nf, ieee80211_op_generic, OFFLOAD)                                 \
  X(ic_set_power_gating_sleep, ieee80211_op_generic, OFFLOAD)                      \
  X(ic_pdev_tx_unpause_vdev, ieee80211_op_radio, OFFLOAD)

// Who fills a slot (the third column of the list).
enum ieee80211_slot_default {
  // These names are formed by pasting the third column of the list onto IEEE80211_SLOT_, so a new
  // word there needs an enumerator here and a case in fill_stub. Without the case the slot would
  // compile but be left unwritten.
  IEEE80211_SLOT_OFFLOAD,
  // Handled like OFFLOAD when the defaults are set: the slot is not written, so a routine
  // installed earlier survives the call.
  IEEE80211_SLOT_STACK,
  IEEE80211_SLOT_NEVER,
  // For void slots the call does nothing; for slots with a result it also returns zero.
  IEEE80211_SLOT_EMPTY,
  IEEE80211_SLOT_ZERO,
  // Yields the same value as ZERO, and marks a slot whose result is used as a pointer.
  IEEE80211_SLOT_NULLPTR,
  IEEE80211_SLOT_ONE,
  IEEE80211_SLOT_TWO,
  // Reads as -1 in a signed result and as the largest value in an unsigned one.
  IEEE80211_SLOT_ALL_ONES,
};

// One row per list entry; ic_wmm_update comes first, with its name as text, its offset and
// IEEE80211_SLOT_OFFLOAD. Since slot types differ, code that walks the table adds the offset to
// the radio's address in bytes and can then test the pointer there, for example to report OFFLOAD
// slots that are still null.
typedef struct ieee80211_slot_info {
  // Made from the slot's identifier by the preprocessor, so it is a string literal that lives as
  // long as the program and must not be freed or changed.
  const char* name;
  SIZE_T offset;  // within ieee80211_radio
  // The default from the list, not the slot's present state: a slot marked ZERO may hold a real
  // routine by now.
  ieee80211_slot_default fill;
} ieee80211_slot_info;

// Every slot of the radio (WMM sub-table first), in record order.
extern const ieee80211_slot_info ieee80211_radio_slot_table[];
// Needed because the table is declared here without a bound, so ARRAYSIZE on it works only where
// it is defined. Valid indexes run from 0 to this count minus 1.
extern const ULONG ieee80211_radio_slot_count;

// Points every stub-default slot at its shared stub; other slots are left as they are. Offload control calls it
// before it fills the slots it implements.
void ieee80211_radio_ops_set_defaults(ieee80211_radio* ic);

// ----- Wrappers of single slots --------------------------------------------------------------------------------
int wlan_set_chan_time_quota(ieee80211_radio* ic, ULONG a, ULONG b, ULONG c, ULONG d);
// A reference to the same function, not a second wrapper: a call by this name goes through
// ic_set_chan_time_quota, and the separate slot ic_set_adaptive_ocs is not involved.
inline constexpr auto& wlan_set_adaptive_ocs = wlan_set_chan_time_quota;  // the port layer's name
// Thermal wrappers act only when the radio supports thermal management; 0 when they do nothing.
int wlan_thermal_set_throttle_level(ieee80211_radio* ic, ULONG level);
// The routine's own result is passed back unchanged, so a 0 does not prove that thermal management
// was started.
int wlan_thermal_start(ieee80211_radio* ic);
// Checks the same conditions as the start wrapper but keeps no record of a start, so pairing the
// two calls is up to the caller.
int wlan_thermal_stop(ieee80211_radio* ic);
// Takes the whole radio and no vdev number. A null radio or an empty slot is ignored without
// notice.
void wlan_pdev_tx_unpause(ieee80211_radio* ic);
// The channel and value are packed into an ieee80211_chan_noise record for the slot. The vap must
// be non-null and already linked to its radio.
LONG wlan_get_channel_noise(ieee80211_vap* vap, USHORT channel, ULONG value);
// Callers cannot choose the channel: the statistics are requested for the one in ic_curchan at the
// moment of the call.
void wlan_get_channel_stats(ieee80211_vap* vap, PVOID a, PVOID b, PVOID c, PVOID d);
// Returns 0 when the slot is null, so that case cannot be told from a radio state of 0.
ULONG wlan_query_radio_state(ieee80211_vap* vap);
// Unlike the wrappers that take a vap, this one accepts a null radio and then returns 0, which
// callers should treat as no channel number.
ULONG wlan_mhz2ieee(ieee80211_radio* ic, ULONG freq, ULONG flags);
// Another name for the same function, so it takes a frequency and flags and returns what
// ic_mhz2ieee gives; the wrapper itself stores no list.
inline constexpr auto& wlan_set_channel_list = wlan_mhz2ieee;  // other layers' name
