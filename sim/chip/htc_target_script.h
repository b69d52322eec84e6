// A scripted HTC target on top of the host-interface stand-in: sends Ready when HIF starts, answers every connect
// request, records setup complete and the frames of every endpoint, and returns credits when asked (or after
// every frame of a credit-flow endpoint, when `return_credits` is set).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/chip/hif_stand_in.h"

namespace vk::chip {

struct HtcConnectRequest {
  USHORT service = 0;
  USHORT flags = 0;       // bits 0-7 the request's flags, 8-15 the credit allocation
  UCHAR meta_length = 0;
  std::vector<uint8_t> meta;
  ULONG length = 0;       // of the message
};

struct HtcTargetFrame {
  UCHAR endpoint = 0;
  UCHAR flags = 0;
  UCHAR seq = 0;
  std::vector<uint8_t> payload;  // after the HTC header
};

class HtcTargetScript {
 public:
  explicit HtcTargetScript(HifStandIn& hif);
  ~HtcTargetScript();

  // ----- Ready (sent by HIFStart unless send_ready is false) -----------------------------------------------------
  bool send_ready = true;
  USHORT ready_id = HTC_READY_ID;
  USHORT ready_credits = 4;
  USHORT ready_credit_size = 512;
  ULONG ready_length = 12;

  // ----- Connect responses -----------------------------------------------------------------------------------------
  bool answer_connects = true;
  UCHAR connect_status = 0;
  USHORT max_msg_size = 1600;
  ULONG response_length = 12;
  std::vector<uint8_t> response_meta;
  UCHAR response_meta_length = 0;
  // The endpoint a service gets; unlisted services get endpoints 1, 2, ... in connection order.
  std::map<USHORT, UCHAR> endpoint_for_service;

  // ----- Credits ---------------------------------------------------------------------------------------------------
  // After every frame on one of these endpoints, a pure credit report returns the credits the frame used.
  std::map<UCHAR, bool> return_credits;

  // Called for every frame of a service endpoint once it is recorded and its credits went back (a firmware model
  // answering commands hooks in here).
  std::function<void(const HtcTargetFrame&)> on_frame;

  // ----- Observations ----------------------------------------------------------------------------------------------
  std::vector<HtcConnectRequest> connects;
  std::vector<HtcTargetFrame> frames;  // every frame the host sent, in order
  ULONG setup_complete_count = 0;
  ULONG setup_complete_length = 0;
  std::map<USHORT, UCHAR> assigned;    // service -> endpoint

  // ----- Sending to the host ---------------------------------------------------------------------------------------
  // A control message on endpoint 0 (pipe 1).
  int SendControl(const std::vector<uint8_t>& message);
  int SendReady();
  // A frame with only a credit-report trailer.
  int SendCredits(const std::vector<std::pair<UCHAR, UCHAR>>& entries, UCHAR on_endpoint = 0);
  // A frame of an endpoint's service on its download pipe.
  int SendFrame(UCHAR endpoint, const std::vector<uint8_t>& payload, const std::vector<uint8_t>& trailer = {});

  static constexpr USHORT HTC_READY_ID = 1;

 private:
  void OnSend(const HifSentFrame& frame);
  HifStandIn& hif_;
  UCHAR next_endpoint_ = 1;
  ULONG credit_size_ = 512;
};

}  // namespace vk::chip
