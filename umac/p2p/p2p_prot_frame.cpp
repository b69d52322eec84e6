// GO Negotiation, Invitation and Provision Discovery frames: the operating system supplies the decisions (status,
// intent, group identity, provisioning values) and extra elements; the builders add what only the driver knows:
// the device description, the channels and an operating channel the radio can really use.
#include <cstring>

#include "umac/p2p/p2p_prot.h"
#include "umac/p2p/p2p_prot_module.h"

#define PROT_DPRINT(prot, ...) IEEE80211_DPRINTF((prot)->vap, P2P_PROT_CAT, __VA_ARGS__)

namespace {

// P2P public action subtypes.
enum : uint8_t {
  // These values go on the air as the frame's subtype octet through build(), so they must not be
  // renumbered. 5 and 6 have no builder here.
  kGoNegReq = 0,
  kGoNegResp = 1,
  kGoNegConf = 2,
  kInviteReq = 3,
  kInviteResp = 4,
  kProvDiscReq = 7,
  kProvDiscResp = 8,
};

// Connection capability values the builders compare with.
constexpr uint8_t kConnNew = 1;
// The builders test these values for equality, not as bits. A combined value such as 5 matches
// none of the three, so it takes the paths for "neither client nor owner" but not the ones that
// name kConnNew.
constexpr uint8_t kConnClient = 2;
constexpr uint8_t kConnGo = 4;

// What the restriction by the radio's other BSSes allows on a channel list.
struct Restriction {
  // All zeroes means unrestricted, with no preference and no channel. The invitation request
  // relies on this default when it does not ask the module at all.
  int restricted = 0;
  int have_pref = 0;
  uint32_t freq = 0;
  uint8_t reg_class = 0;
  uint8_t channel = 0;
};
// The builders call this from their attribute callbacks, that is with param_lock held. The list
// decides the answer: requests pass the module's own channels, the invitation response passes the
// channels shared with the peer.
Restriction restriction(ieee80211_p2p_prot* prot, const p2p_chan_list* list) {
  Restriction r;
  // restricted together with freq 0 is the combination callers must test for: the radio is tied
  // down, but to no channel of this list.
  r.restricted = p2p_prot_is_op_chan_restricted(prot, list, &r.have_pref, &r.freq, &r.reg_class, &r.channel);
  return r;
}

// One frame under construction: the frame buffer, the P2P element's length octet, the session-information octets
// the element took from the tail of the extra elements, and the operating channel to report once it is built.
struct Frame {
  ieee80211_p2p_prot* prot;
  p2p_prot_tx_req* req;
  // Works directly on req->frame, so there is no copy at the end. A failed build can leave partial
  // octets there, and frame_len is what tells a finished frame.
  p2pbuf buf;
  uint32_t session_taken = 0;
  bool report = false;
  uint8_t report_class = 0;
  uint8_t report_chan = 0;

  // Writes the attribute at once but only notes the report. build() delivers it later, when the
  // frame is known to fit and the lock has been released.
  void op_chan(uint8_t reg_class, uint8_t channel, bool report_it) {
    p2pbuf_add_operating_channel(&buf, prot->country, reg_class, channel);
    if (report_it) {
      report = true;
      report_class = reg_class;
      report_chan = channel;
    }
  }
  // The device address is the vap's own MAC address. The name and the device types are module
  // parameters, so this has to run under param_lock, as it does inside the callbacks.
  void device_info() {
    p2pbuf_add_device_info(&buf, prot->vap->iv_myaddr, prot->device_name, prot->device_name_len,
                           prot->config_methods, prot->pri_dev_type, prot->num_sec_dev_types, prot->sec_dev_types);
  }
  // An SSID longer than the field holds is the operating system's fault: the writer refuses it and the frame fails.
  void group_id(const p2p_group_id& g) { p2pbuf_add_group_id(&buf, g.dev_addr, g.ssid, g.ssid_len); }
  void persistent_group(const p2p_group_id& g) {
    p2pbuf_add_persistent_group_info(&buf, g.dev_addr, g.ssid, g.ssid_len);
  }
  // Session information: the last octets of the extra elements, which then are not copied again.
  NTSTATUS session_info(uint32_t len) {
    // Zero length is a valid request for no attribute. It leaves session_taken at 0, so build()
    // copies all the extra elements.
    if (len == 0) return STATUS_SUCCESS;
    // Must precede the subtraction below, which would wrap for a longer length. It also keeps
    // session_taken within ie_len, on which build() relies.
    if (len > req->ie_len) return STATUS_INVALID_PARAMETER;
    const uint8_t* extra = reinterpret_cast<const uint8_t*>(req) + req->ie_offset;
    // With ie_len 100 and len 20, octets 80 to 99 go into the attribute and build() later copies
    // only octets 0 to 79 behind the element.
    p2pbuf_add_session_info(&buf, extra + (req->ie_len - len), len);
    session_taken = len;
    return STATUS_SUCCESS;
  }
};

// Tells whether this device owns a group by comparing the group ID's device address with the vap's
// address. The builders use it where the request carries no owner flag of its own.
bool is_own_addr(const ieee80211_p2p_prot* prot, const uint8_t* addr) {
  return memcmp(addr, prot->vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0;
}

// The common frame: header with the record's dialog token, one P2P element (unless the frame has none) whose
// attributes `attrs` writes under the module's lock, then the extra elements unchanged. Nothing is kept of a frame
// that fails; the operating channel is reported only for a built frame, after the lock is released.
template <typename Attrs>
NTSTATUS build(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req, uint8_t subtype, bool with_element, Attrs&& attrs) {
  Frame f{prot, req, {}};
  // The limit is the size of the array inside the request, so sizeof only works while frame is an
  // array and not a pointer.
  p2pbuf_init(&f.buf, req->frame, sizeof(req->frame));
  p2pbuf_add_public_action_hdr(&f.buf, subtype, req->dialog_token);
  NTSTATUS st = STATUS_SUCCESS;
  if (with_element) {
    // The element's length is unknown until the attributes are written, so its place is remembered
    // here and filled in by p2pbuf_update_ie_hdr.
    uint8_t* len = p2pbuf_add_ie_hdr(&f.buf);
    // Held over the whole callback so that one frame shows one consistent set of parameters and
    // channels. The callbacks leave by returning a status, so each of their early exits still
    // reaches the release below.
    NdisAcquireSpinLock(&prot->param_lock);
    st = attrs(f);
    NdisReleaseSpinLock(&prot->param_lock);
    // Leaves before frame_len is written and before the operating channel is reported, so a
    // refused frame has no effect outside the request.
    if (st != STATUS_SUCCESS) return st;
    p2pbuf_update_ie_hdr(&f.buf, len, nullptr);
  }
  // Cannot wrap, because session_info() has refused a length above ie_len. Without an element the
  // callback does not run and session_taken is still 0.
  const uint32_t extra_len = req->ie_len - f.session_taken;
  if (extra_len != 0) {
    // The memcpy below bypasses the bounds checks of the p2pbuf writers, so the room is checked by
    // hand. A buffer that has already overflowed is refused as well.
    if (extra_len > f.buf.remaining || p2pbuf_overflowed(&f.buf)) {
      PROT_DPRINT(prot, "Error: extra elements (%d) do not fit the frame. type=%d\n", extra_len,
                  req->req.frame_type);
      return STATUS_INVALID_PARAMETER;
    }
    memcpy(f.buf.pos, reinterpret_cast<const uint8_t*>(req) + req->ie_offset, extra_len);
    // pos and remaining must move together, as the writers would move them, or the length and
    // overflow checks that follow would not match the frame.
    f.buf.pos += extra_len;
    f.buf.remaining -= extra_len;
  }
  // The attribute writers return no error, so this is where an attribute that did not fit is
  // noticed. For a frame without extra elements it is the only such check.
  if (p2pbuf_overflowed(&f.buf)) {
    PROT_DPRINT(prot, "Error: frame does not fit %d octets. type=%d\n", P2P_ACT_FRAME_MAX, req->req.frame_type);
    return STATUS_INVALID_PARAMETER;
  }
  if (f.report) p2p_prot_report_op_chan(prot, f.report_chan, f.report_class);
  req->frame_len = static_cast<uint32_t>(p2pbuf_len(&f.buf));
  return STATUS_SUCCESS;
}

// The restricted channel's single-channel list, logged and returned on failure.
NTSTATUS single_list(Frame& f, uint8_t reg_class, uint8_t channel, const char* who) {
  // Logs the failure itself, so callers only pass the status on. A null `who` leaves out the
  // function name in the message.
  NTSTATUS st = p2p_prot_add_single_channel_list(f.prot, &f.buf, reg_class, channel);
  if (st != STATUS_SUCCESS) {
    if (who != nullptr) {
      PROT_DPRINT(f.prot, "%s: Error: p2p_prot_add_single_channel_list ret 0x%x.\n", who, static_cast<uint32_t>(st));
    } else {
      PROT_DPRINT(f.prot, "Error: p2p_prot_add_single_channel_list ret 0x%x.\n", static_cast<uint32_t>(st));
    }
  }
  return st;
}

// The operating channel a request proposes when nothing restricts it: the preferred one, else the module's.
void preferred_or_own(ieee80211_p2p_prot* prot, const Restriction& r, uint8_t* reg_class, uint8_t* channel) {
  // Valid only for an unrestricted channel. Under a restriction the caller must use r's channel,
  // since the module's own one may be out of reach for the radio.
  if (r.have_pref) {
    PROT_DPRINT(prot, "Have pref op chan freq=%d and is in intersect chanlist. regclass=%d, chan=%d\n", r.freq,
                r.reg_class, r.channel);
    *reg_class = r.reg_class;
    *channel = r.channel;
  } else {
    *reg_class = prot->op_reg_class;
    *channel = prot->op_chan;
  }
}

// Operating Channel and Channel List of a provision discovery frame under their conditions; 0xC000000D when the
// channel is restricted and no compatible frequency is left.
NTSTATUS prov_disc_channels(Frame& f, bool want_op_chan, bool want_list) {
  ieee80211_p2p_prot* prot = f.prot;
  Restriction r = restriction(prot, &prot->chanlist);
  PROT_DPRINT(prot,
              "%s, INFO: op_chan_resticted : %d, have preferred_op_chan : %d, op_chan_freq : %d, temp_reg_class :%d, "
              "temp_chan_num :%d prot op chan reg class :%d, prot op chan num : %d",
              __func__, r.restricted, r.have_pref, r.freq, r.reg_class, r.channel, prot->op_reg_class,
              prot->op_chan);
  // Tested before the want flags, so a restriction without a usable channel fails the frame even
  // when neither attribute was asked for.
  if (r.restricted && r.freq == 0) {
    PROT_DPRINT(prot, "Error: op chan is restricted but no compatible freq.\n");
    return STATUS_INVALID_PARAMETER;
  }
  if (r.restricted) {
    // Provision discovery passes false, so its operating channel is sent to the peer but not
    // reported.
    if (want_op_chan) f.op_chan(r.reg_class, r.channel, false);
    // Under a restriction the list is narrowed to the one channel, so that the peer cannot pick
    // another from it.
    return want_list ? single_list(f, r.reg_class, r.channel, nullptr) : STATUS_SUCCESS;
  }
  if (want_op_chan) {
    uint8_t cls = 0, ch = 0;
    preferred_or_own(prot, r, &cls, &ch);
    f.op_chan(cls, ch, false);
  }
  if (want_list) p2pbuf_add_channel_list(&f.buf, prot->country, &prot->chanlist);
  return STATUS_SUCCESS;
}

}  // namespace

// ----- GO Negotiation ---------------------------------------------------------------------------------------------

NTSTATUS p2p_prot_build_group_neg_req_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req) {
  // A reference into the request's own union. The builder writes to req->frame and req->frame_len,
  // and reads the decisions from here while it does so.
  const p2p_act_go_neg_req& r = req->req.u.go_neg_req;
  return build(prot, req, kGoNegReq, true, [&](Frame& f) -> NTSTATUS {
    p2pbuf_add_capability(&f.buf, prot->dev_capab, r.group_capab);
    PROT_DPRINT(prot, "dialog_token=%d, group intent=0x%x, val=%d, tiebreaker=%d\n", req->dialog_token, r.intent,
                r.intent >> 1, r.intent & 1);
    // The octet holds the intent value above a tie-breaker in bit 0. For example 0x1D is intent 14
    // with tie-breaker 1, which is how the log above splits it.
    p2pbuf_add_go_intent(&f.buf, r.intent);
    PROT_DPRINT(prot, "min config time (units of 10 millisec): go=%d, client=%d\n", r.go_config_timeout,
                r.client_config_timeout);
    p2pbuf_add_config_timeout(&f.buf, r.go_config_timeout, r.client_config_timeout);
    p2pbuf_add_listen_channel(&f.buf, prot->country, prot->listen_reg_class, prot->listen_chan);
    // An interval of 0 means extended listening is not in use, and the attribute is left out.
    if (prot->listen_interval != 0) p2pbuf_add_ext_listen_timing(&f.buf, prot->listen_period, prot->listen_interval);
    p2pbuf_add_intended_addr(&f.buf, r.intended_if_addr);
    Restriction x = restriction(prot, &prot->chanlist);
    uint8_t cls = 0, ch = 0;
    if (x.restricted) {
      // A request has no status attribute in which to tell the peer about the missing channel, so
      // the whole frame fails. The response and confirmation builders go on instead.
      if (x.freq == 0) {
        PROT_DPRINT(prot, "Error: op chan is restricted but no compatible freq.\n");
        return STATUS_INVALID_PARAMETER;
      }
      NTSTATUS st = p2p_prot_add_single_channel_list(prot, &f.buf, x.reg_class, x.channel);
      if (st != STATUS_SUCCESS) return st;
      cls = x.reg_class;
      ch = x.channel;
    } else {
      p2pbuf_add_channel_list(&f.buf, prot->country, &prot->chanlist);
      preferred_or_own(prot, x, &cls, &ch);
    }
    f.device_info();
    // The same channel that shaped the channel list above is written after the device information.
    // It is only a proposal at this stage, so it is not reported.
    f.op_chan(cls, ch, false);
    return STATUS_SUCCESS;
  });
}

namespace {

// The Group ID a GO Negotiation Response or Confirmation carries when we own the group and the operating system
// named it.
void neg_group_id(Frame& f, const p2p_group_id& g, uint32_t present) {
  // Both conditions are needed: a client does not name the group even if the request has a group
  // ID filled in.
  if (f.req->is_go != 0 && present != 0) {
    f.group_id(g);
  } else {
    PROT_DPRINT(f.prot, "No group ID and we_are_GO or use_grp_id=%d\n", present);
  }
}

}  // namespace

NTSTATUS p2p_prot_build_group_neg_resp_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req) {
  const p2p_act_go_neg_resp& r = req->req.u.go_neg_resp;
  // These are captured by reference and read in the callback, so the call that fills them must
  // come before build().
  int changed = 0;
  const p2p_chan_list* list = nullptr;
  uint8_t cls = 0, ch = 0;
  // A restricted channel without a compatible frequency is no failure here: the response says so (status 7).
  (void)p2p_prot_check_and_set_chan_info(prot, req, 1, &changed, &list, &cls, &ch);
  return build(prot, req, kGoNegResp, true, [&](Frame& f) -> NTSTATUS {
    p2pbuf_add_status(&f.buf, req->status);
    p2pbuf_add_capability(&f.buf, prot->dev_capab, r.group_capab);
    PROT_DPRINT(prot, "group intent=0x%x, val=%d, tiebreaker=%d\n", r.intent, r.intent >> 1, r.intent & 1);
    p2pbuf_add_go_intent(&f.buf, r.intent);
    PROT_DPRINT(prot, "min config time (units of 10 millisec): go=%d, client=%d, we_are_GO=%d\n",
                r.go_config_timeout, r.client_config_timeout, req->is_go);
    p2pbuf_add_config_timeout(&f.buf, r.go_config_timeout, r.client_config_timeout);
    // Channel 0 means none was settled, and the attribute is left out. As owner we report the
    // channel, as client we only send it.
    if (ch != 0) f.op_chan(cls, ch, req->is_go != 0);
    p2pbuf_add_intended_addr(&f.buf, r.intended_if_addr);
    p2pbuf_add_channel_list(&f.buf, prot->country, list);
    f.device_info();
    neg_group_id(f, r.group_id, r.group_id_present);
    return STATUS_SUCCESS;
  });
}

NTSTATUS p2p_prot_build_group_neg_conf_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req) {
  // The confirmation settles its channel the same way as the response, with 0 as the third
  // argument, but carries no intent, timeouts, intended address or device information.
  const p2p_act_go_neg_conf& r = req->req.u.go_neg_conf;
  int changed = 0;
  const p2p_chan_list* list = nullptr;
  uint8_t cls = 0, ch = 0;
  (void)p2p_prot_check_and_set_chan_info(prot, req, 0, &changed, &list, &cls, &ch);
  return build(prot, req, kGoNegConf, true, [&](Frame& f) -> NTSTATUS {
    p2pbuf_add_status(&f.buf, req->status);
    p2pbuf_add_capability(&f.buf, prot->dev_capab, r.group_capab);
    if (ch != 0) f.op_chan(cls, ch, req->is_go != 0);
    p2pbuf_add_channel_list(&f.buf, prot->country, list);
    neg_group_id(f, r.group_id, r.group_id_present);
    return STATUS_SUCCESS;
  });
}

// ----- Invitation ------------------------------------------------------------------------------------------------

NTSTATUS p2p_prot_build_invit_req_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req) {
  const p2p_act_invite_req& r = req->req.u.invite_req;
  return build(prot, req, kInviteReq, true, [&](Frame& f) -> NTSTATUS {
    const uint8_t* my = prot->vap->iv_myaddr;
    const uint8_t* gd = r.group_id.dev_addr;
    PROT_DPRINT(prot,
                "grp_id.device_addr=%02x:%02x:%02x:%02x:%02x:%02x, iv_myaddr %02x:%02x:%02x:%02x:%02x:%02x\n",
                gd[0], gd[1], gd[2], gd[3], gd[4], gd[5], my[0], my[1], my[2], my[3], my[4], my[5]);
    // Ownership follows from the group ID alone. It decides both whether the operating channel is
    // reported and whether a specified channel also narrows the channel list.
    const bool we_are_go = is_own_addr(prot, gd);
    p2pbuf_add_config_timeout(&f.buf, r.go_config_timeout, r.client_config_timeout);

    // Bit 0 set asks the peer to start a persistent group again, clear asks it to join a running
    // one. Only this bit reaches the frame: flags of 0x3 are sent as 1.
    const bool invoke = (r.invitation_flags & 0x1) != 0;
    bool start_new_group = false;
    // Stays at its all-zero default when a running group is joined, since the module's restriction
    // is consulted only for a group about to start.
    Restriction x;
    uint8_t cand_class = 0, cand_chan = 0;
    if (invoke) {
      p2pbuf_add_invitation_flags(&f.buf, 1);
      start_new_group = true;
      if (we_are_go && !r.group_bssid_present) {
        PROT_DPRINT(prot, "Warning: we are group owner but grp bssid is not given.\n");
      }
      x = restriction(prot, &prot->chanlist);
      if (x.restricted) {
        // If one of the three is zero the candidate stays 0/0. Unlike the negotiation request this
        // does not fail the frame: it goes out without the attributes that need a channel.
        if (x.freq != 0 && x.reg_class != 0 && x.channel != 0) {
          cand_class = x.reg_class;
          cand_chan = x.channel;
          PROT_DPRINT(prot, "Note: Op Chan restricted. freq=%d, reg_class=%d, chan=%d\n", x.freq, x.reg_class,
                      x.channel);
        } else {
          PROT_DPRINT(prot, "Error: Op Chan restricted and no valid chan. freq=%d, reg_class=%d, chan=%d\n", x.freq,
                      x.reg_class, x.channel);
        }
      } else if (x.have_pref) {
        cand_class = x.reg_class;
        cand_chan = x.channel;
        PROT_DPRINT(prot, "No op chan restriction but have preferred reg_class=%d, chan=%d.\n", cand_class,
                    cand_chan);
      } else {
        cand_class = prot->op_reg_class;
        cand_chan = prot->op_chan;
        PROT_DPRINT(prot, "No op chan restriction and no preferred. reg_class=%d, chan=%d.\n", cand_class,
                    cand_chan);
      }
    } else {
      p2pbuf_add_invitation_flags(&f.buf, 0);
      if (!r.group_bssid_present) PROT_DPRINT(prot, "Warning: join active group but grp bssid is not given.\n");
      if (!r.op_chan_present) PROT_DPRINT(prot, "Error: join our grp but no op chan parameter.\n");
    }

    // A channel given by the operating system wins over the candidate, even when the radio is
    // restricted.
    if (r.op_chan_present) {
      PROT_DPRINT(prot, "Use the specified Op chan: class=%d, num=%d\n", r.op_reg_class, r.op_chan);
      f.op_chan(r.op_reg_class, r.op_chan, we_are_go);
    } else if (cand_class != 0 && cand_chan != 0) {
      f.op_chan(cand_class, cand_chan, we_are_go);
    } else {
      PROT_DPRINT(prot, "Error: Empty Op Chan. Skip this sub-attribute.\n");
    }
    if (r.group_bssid_present) p2pbuf_add_group_bssid(&f.buf, r.group_bssid);

    // The channel list has three forms: the specified channel alone when we own the group being
    // restarted, the restricted channel alone when the radio is tied down, and otherwise the
    // module's full list. Joining a running group takes the last form.
    if (invoke && r.op_chan_present && we_are_go) {
      NTSTATUS st = single_list(f, r.op_reg_class, r.op_chan, __func__);
      if (st != STATUS_SUCCESS) return st;
    } else if (invoke && x.restricted) {
      if (cand_class != 0 && cand_chan != 0) {
        NTSTATUS st = single_list(f, cand_class, cand_chan, nullptr);
        if (st != STATUS_SUCCESS) return st;
      } else {
        PROT_DPRINT(prot, "Error: Empty Op Chan. Skip this sub-attribute.\n");
      }
    } else {
      p2pbuf_add_channel_list(&f.buf, prot->country, &prot->chanlist);
    }
    f.group_id(r.group_id);
    f.device_info();
    char ssid[33] = {};
    // The SSID has no terminator, so it is copied into a zeroed buffer of 33 for the log. The
    // length is still limited to 32 here because group_id() returns nothing, and an overlong SSID
    // is noticed only at the end of build().
    memcpy(ssid, r.group_id.ssid, r.group_id.ssid_len <= 32 ? r.group_id.ssid_len : 32);
    PROT_DPRINT(prot,
                "we_are_GO=%d. start_new_group=%d, ssid=%s, min_config_go_timeout=%d, min_config_client_timeout=%d\n",
                we_are_go, start_new_group, ssid, r.go_config_timeout, r.client_config_timeout);
    return STATUS_SUCCESS;
  });
}

namespace {

// The status of an Invitation Response and the channel it proposes, checked against the common channel list.
struct InviteChoice {
  // Starts as the operating system's status and can only be changed to a failure. The candidate
  // stays 0/0 while no channel has been chosen.
  uint8_t status;
  Restriction r;
  uint8_t cand_class = 0;
  uint8_t cand_chan = 0;
};
// Decides without writing to the request or the frame. The builder stores the resulting status
// itself, and must call this before it writes the status attribute.
InviteChoice invite_resp_choice(ieee80211_p2p_prot* prot, const p2p_prot_tx_req* req) {
  InviteChoice c{req->status, {}};
  // Channels matter only for these two statuses. Another status is the operating system's own
  // refusal and passes through unchanged, with no candidate.
  const bool ok = c.status == P2P_SC_SUCCESS || c.status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE;
  if (ok && !req->prev_frame_parsed) {
    PROT_DPRINT(prot,
                "Note: OS returned status is OK but there are parsing error in previous frame.\nChange status to "
                "INCOMPATIBLE_PARAMS\n");
    c.status = P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
    return c;
  }
  if (!ok) return c;
  const p2p_chan_list* common = &req->intersect_chan_list;
  // Besides answering the peer, this guards the fallback further down, which reads the first class
  // of the common list and needs at least one to exist.
  if (!req->peer_chan_list_present || common->reg_classes == 0) {
    PROT_DPRINT(prot,
                "Change status from SUCCESS to FAIL_NO_COMMON_CHANNELS. rx_valid_chan_list=%d, no reg_classes=%d\n",
                req->peer_chan_list_present, static_cast<int>(common->reg_classes));
    c.status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
    return c;
  }
  // Asks about the common list, not the module's, so that a restricted or preferred channel is one
  // the peer supports too.
  c.r = restriction(prot, common);
  const uint8_t* peer = req->op_chan_attr;  // country (3), class, channel
  if (c.r.restricted) {
    if (c.r.freq == 0 || c.r.reg_class == 0 || c.r.channel == 0) {
      PROT_DPRINT(prot, "Error: Op Chan restricted and no valid chan. freq=%d, reg_class=%d, chan=%d\n", c.r.freq,
                  c.r.reg_class, c.r.channel);
      c.status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
      return c;
    }
    // Set before the peer's channel is checked, so a candidate may remain beside a failure status
    // when the peer owns the group. The builder therefore has to look at the status as well.
    c.cand_class = c.r.reg_class;
    c.cand_chan = c.r.channel;
    PROT_DPRINT(prot, "Note: Op Chan restricted. freq=%d, reg_class=%d, chan=%d\n", c.r.freq, c.r.reg_class,
                c.r.channel);
    // When the peer is owner it has already chosen the channel, and a tied radio can follow only
    // if that is the same frequency. With a received 2437 and our own 5180 the status becomes
    // FAIL_NO_COMMON_CHANNELS.
    if (!req->we_are_go) {
      uint32_t rx_freq = p2p_chan_to_freq(peer, peer[3], peer[4]);
      // Both values count as a failed conversion. They are sorted out first so that a malformed
      // channel is answered as INCOMPATIBLE_PARAMS and not as a mismatch.
      if (rx_freq == 0xFFFFFFFFu || rx_freq == 0) {
        PROT_DPRINT(prot,
                    "Error: wlan_p2p_channel_to_freq failed. Set status to INCOMP_PARAMS. reg_class=%d, chan=%d, "
                    "country=%x %x %x\n",
                    peer[3], peer[4], peer[0], peer[1], peer[2]);
        c.status = P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
      } else if (rx_freq != c.r.freq) {
        PROT_DPRINT(prot, "Error: Set status to NO_COMM_CHAN. rx op chan freq(%d) != our own restricted freq(%d)\n",
                    rx_freq, c.r.freq);
        c.status = P2P_SC_FAIL_NO_COMMON_CHANNELS;
      }
    }
    return c;
  }
  if (c.r.have_pref) {
    c.cand_class = c.r.reg_class;
    c.cand_chan = c.r.channel;
    PROT_DPRINT(prot, "No op chan restriction but have preferred reg_class=%d, chan=%d.\n", c.cand_class,
                c.cand_chan);
  } else if (p2p_chan_list_includes(common, prot->op_reg_class, prot->op_chan)) {
    // Without a preference the module's current channel is kept as long as the peer shares it.
    c.cand_class = prot->op_reg_class;
    c.cand_chan = prot->op_chan;
    PROT_DPRINT(prot, "No chan restrictions: op channel unchanged. regclass=%d chan=%d.\n", c.cand_class,
                c.cand_chan);
  } else {
    // Last resort: the first channel of the first common class. Common channels exist at this
    // point, because an empty list returned earlier.
    c.cand_class = common->reg_class[0].reg_class;
    c.cand_chan = common->reg_class[0].channel[0];
    PROT_DPRINT(prot, "No chan restrictions but reselected op channel. regclass=%d chan=%d.\n", c.cand_class,
                c.cand_chan);
  }
  // An unrestricted radio can follow the peer to any common channel, so membership of class and
  // channel in the list is enough, where the restricted case compares frequencies.
  if (!req->we_are_go) {
    if (p2p_chan_list_includes(common, peer[3], peer[4])) {
      PROT_DPRINT(prot, "rx op chan is in intersected chan list. reg_class=%d, chan=%d\n", peer[3], peer[4]);
    } else {
      PROT_DPRINT(prot,
                  "Error: rx op chan not in intersected chan list. Set status to INCOMP_PARAMS. reg_class=%d, "
                  "chan=%d\n",
                  peer[3], peer[4]);
      c.status = P2P_SC_FAIL_INCOMPATIBLE_PARAMS;
    }
  }
  return c;
}

}  // namespace

NTSTATUS p2p_prot_build_invit_resp_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req) {
  const p2p_act_invite_resp& r = req->req.u.invite_resp;
  return build(prot, req, kInviteResp, true, [&](Frame& f) -> NTSTATUS {
    // True only for the owner of a group that already runs. When a new group is to start, we
    // neither add our own candidate channel nor report one.
    const bool acting_go = req->we_are_go && !req->start_new_group;
    InviteChoice c = invite_resp_choice(prot, req);
    // Stored in the request so that the caller sees the status that was really sent, which may
    // differ from the one it passed in.
    req->status = c.status;
    if (c.status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE) {
      PROT_DPRINT(prot, "Note: status is P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE.\n");
    } else if (c.status != P2P_SC_SUCCESS) {
      PROT_DPRINT(prot, "Note: status is non-success=%d.\n", c.status);
    }
    p2pbuf_add_status(&f.buf, c.status);
    p2pbuf_add_config_timeout(&f.buf, r.go_config_timeout, r.client_config_timeout);

    if (r.op_chan_present) {
      if (c.status == P2P_SC_FAIL_NO_COMMON_CHANNELS) {
        PROT_DPRINT(prot, "Warn: use_specified_op_chan but status is FAIL_NO_COMMON_CHANNELS. regclass=%d chan=%d.\n",
                    r.op_reg_class, r.op_chan);
      }
      // The specified channel is sent whatever the status is; a clash with FAIL_NO_COMMON_CHANNELS
      // is only logged.
      f.op_chan(r.op_reg_class, r.op_chan, acting_go);
    } else if (acting_go && c.cand_class != 0 && c.cand_chan != 0) {
      PROT_DPRINT(prot, "We are GO, use_specified_op_chan is false. Add own Op chan. regclass=%d chan=%d.\n",
                  c.cand_class, c.cand_chan);
      // The status needs no test here: for an owner, invite_resp_choice() sets a candidate only on
      // paths that keep the status at success or currently-unavailable.
      f.op_chan(c.cand_class, c.cand_chan, true);
    } else if (acting_go && c.status == P2P_SC_SUCCESS) {
      PROT_DPRINT(prot, "Error: we are GO, use_specified_op_chan is false, status is OK, but no valid Op chan.\n");
    }

    if (r.group_bssid_present) {
      p2pbuf_add_group_bssid(&f.buf, r.group_bssid);
    } else if (acting_go && c.status == P2P_SC_SUCCESS) {
      PROT_DPRINT(prot, "Error: we are GO, status is OK but use_grp_bssid is false.\n");
    }

    // Other statuses carry no channel list. Under these two a restriction comes with a nonzero
    // candidate, since a restriction without a channel has already turned into a failure.
    if (c.status == P2P_SC_SUCCESS || c.status == P2P_SC_FAIL_INFO_CURRENTLY_UNAVAILABLE) {
      if (c.r.restricted) {
        PROT_DPRINT(prot, "Add the single restricted channel as chan list. reg_class=%d, chan=%d\n", c.cand_class,
                    c.cand_chan);
        NTSTATUS st = single_list(f, c.cand_class, c.cand_chan, nullptr);
        if (st != STATUS_SUCCESS) return st;
      } else {
        PROT_DPRINT(prot, "Add the intersected channel list as chan list. num reg_classes=%d\n",
                    static_cast<int>(req->intersect_chan_list.reg_classes));
        p2pbuf_add_channel_list(&f.buf, prot->country, &req->intersect_chan_list);
      }
    }
    return STATUS_SUCCESS;
  });
}

// ----- Provision Discovery ---------------------------------------------------------------------------------------

NTSTATUS p2p_prot_build_prov_disc_req_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req) {
  const p2p_act_prov_disc_req& r = req->req.u.prov_disc_req;
  return build(prot, req, kProvDiscReq, true, [&](Frame& f) -> NTSTATUS {
    p2pbuf_add_capability(&f.buf, prot->dev_capab, r.group_capab);
    f.device_info();
    // A plain provision discovery needs no more than capability and device information. The
    // service fields below are not read for it.
    if (!r.service_attrs_present) return STATUS_SUCCESS;
    const p2p_act_service_attrs& s = r.service;
    const uint8_t k = s.conn_capab;
    const bool fo = s.follow_on != 0;
    // A first request counts as accepted. A follow-on request does so only if it reports the
    // deferred success; a follow-on with another status drops most of the connection attributes.
    const bool accepted = !fo || s.status == P2P_SC_SUCCESS_DEFERRED;
    const bool p = s.persistent != 0;
    const bool own = p && is_own_addr(prot, r.persistent_group_id.dev_addr);

    if (r.group_id_present && k != kConnClient) f.group_id(r.group_id);
    // A first request from a would-be client carries the address only if we own the persistent
    // group. In a follow-on, ownership does not help: it needs the deferred success and a role
    // other than client.
    const bool intended = fo ? (s.status == P2P_SC_SUCCESS_DEFERRED && k != kConnClient) : (k != kConnClient || own);
    if (intended) p2pbuf_add_intended_addr(&f.buf, s.intended_if_addr);
    if (fo) p2pbuf_add_status(&f.buf, s.status);
    // For an accepted request that is not persistent, kConnNew gives both attributes, kConnClient
    // the list alone and kConnGo the operating channel alone. A persistent group adds the list,
    // and our owning it adds the operating channel.
    NTSTATUS st = prov_disc_channels(f, (accepted && k != kConnClient) || own, (accepted && k != kConnGo) || p);
    if (st != STATUS_SUCCESS) return st;
    if (!fo) {
      // Taken only in a first request. In a follow-on the tail stays with the extra elements and
      // is copied behind the P2P element.
      st = f.session_info(r.session_info_len);
      if (st != STATUS_SUCCESS) return st;
    }
    if (accepted) p2pbuf_add_connection_capability(&f.buf, k);
    p2pbuf_add_advertisement_id(&f.buf, s.adv_id, s.service_mac);
    // A fixed role of client or owner leaves the timeouts out, unless the group is persistent. The
    // response below treats the fixed roles the other way round.
    if ((accepted && k != kConnClient && k != kConnGo) || p) {
      p2pbuf_add_config_timeout(&f.buf, static_cast<uint8_t>(s.go_config_timeout),
                                static_cast<uint8_t>(s.client_config_timeout));
    }
    if (accepted && (k == kConnNew || k == kConnClient)) {
      p2pbuf_add_listen_channel(&f.buf, prot->country, prot->listen_reg_class, prot->listen_chan);
    }
    p2pbuf_add_session_id(&f.buf, s.session_id, s.session_mac);
    p2pbuf_add_feature_capability(&f.buf, s.feature_capab);
    if (p) f.persistent_group(r.persistent_group_id);
    return STATUS_SUCCESS;
  });
}

NTSTATUS p2p_prot_build_prov_disc_resp_frame(ieee80211_p2p_prot* prot, p2p_prot_tx_req* req) {
  const p2p_act_prov_disc_resp& r = req->req.u.prov_disc_resp;
  // A provision discovery without the service attributes answers with the header and the extra elements only.
  return build(prot, req, kProvDiscResp, r.service_attrs_present != 0, [&](Frame& f) -> NTSTATUS {
    const p2p_act_service_attrs& s = r.service;
    const uint8_t k = s.conn_capab;
    const bool p = s.persistent != 0;
    const bool own = p && is_own_addr(prot, r.persistent_group_id.dev_addr);
    // Success for a group that is not persistent. Persistent groups are handled through p and own,
    // so n and own cannot both be true.
    const bool n = s.status == P2P_SC_SUCCESS && !p;
    const bool suppress = r.suppress_intended_addr != 0;

    p2pbuf_add_status(&f.buf, s.status);
    p2pbuf_add_capability(&f.buf, prot->dev_capab, r.group_capab);
    f.device_info();
    // The suppress flag affects only the persistent case. A new group that we will own sends its
    // address regardless.
    const bool intended = (n && k == kConnGo) || (own && !suppress);
    if (!r.group_id_present) {
      if (intended) p2pbuf_add_intended_addr(&f.buf, s.intended_if_addr);
    } else if (n) {
      // The group ID goes before the intended address, and only when we become owner of a group
      // that is not persistent. In all three branches the address itself is written exactly when
      // `intended` holds.
      if (k == kConnGo) f.group_id(r.group_id);
      if (intended) p2pbuf_add_intended_addr(&f.buf, s.intended_if_addr);
    } else if (own && !suppress) {
      p2pbuf_add_intended_addr(&f.buf, s.intended_if_addr);
    }
    const bool client_or_go = k == kConnClient || k == kConnGo;
    // Ownership of the persistent group asks for the operating channel even when the intended
    // address is suppressed.
    NTSTATUS st = prov_disc_channels(f, (n && k == kConnGo) || own, (n && client_or_go) || p);
    if (st != STATUS_SUCCESS) return st;
    if (n) p2pbuf_add_connection_capability(&f.buf, k);
    p2pbuf_add_advertisement_id(&f.buf, s.adv_id, s.service_mac);
    // Unlike in the request, success with kConnClient or kConnGo includes the timeouts, while
    // kConnNew without a persistent group leaves them out.
    if ((n && client_or_go) || p) {
      p2pbuf_add_config_timeout(&f.buf, static_cast<uint8_t>(s.go_config_timeout),
                                static_cast<uint8_t>(s.client_config_timeout));
    }
    p2pbuf_add_session_id(&f.buf, s.session_id, s.session_mac);
    p2pbuf_add_feature_capability(&f.buf, s.feature_capab);
    if (p) f.persistent_group(r.persistent_group_id);
    // The last attribute, whose status becomes that of the callback: a length above the extra
    // elements fails the frame, and 0 adds nothing and succeeds.
    return f.session_info(r.session_info_len);
  });
}
