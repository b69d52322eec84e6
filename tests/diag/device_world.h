// The diagnostics' world with the diagnostic control device registered for the adapter, a packet log attached to
// the offload device, one port, and a tool-side client that has opened the device as an administrator.
#pragma once

#include "diag/mp_dev.h"
#include "diag/pktlog.h"
#include "tests/diag/diag_world.h"
#include "tools/diag_client.h"
#include "wdi/wdi_control.h"

namespace diagtest {

const UCHAR kMac[6] = {0x02, 0, 0, 0, 0, 0x20};

class DeviceWorld : public DiagWorld {
 protected:
  void SetUp() override {
    DiagWorld::SetUp();
    KeInitializeMutex(&cntl_, 0);
    wdi_ = std::make_unique<WDI_ADAPTER_STATE>();
    adapter_->pWdiState = wdi_.get();
    vap_ = (ieee80211_vap*)calloc(1, sizeof(ieee80211_vap));
    vap_->iv_ic = &scn_->radio;
    port_ = vk::seams::diag::NewPort(1, 2, kMac, vap_);
    adapter_->PortList[0] = reinterpret_cast<struct _MP_PORT*>(port_);
    pktlog_tables_install();
    scn_->pl_dev = pktlog_dev_get(scn_);
    pktlog_dev_set_scn(scn_);
    ASSERT_EQ(g_pktlog_attach_ops->attach(scn_), STATUS_SUCCESS);
    ASSERT_EQ(MPRegisterDevice(nullptr, adapter_.get(), &cntl_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(client_.Open(), STATUS_SUCCESS);
  }
  void TearDown() override {
    client_.Close();
    MPDeregisterDevice(adapter_.get(), &cntl_);
    g_pktlog_attach_ops->detach(scn_);
    adapter_->PortList[0] = nullptr;
    adapter_->pWdiState = nullptr;
    free(vap_);
    DiagWorld::TearDown();
  }

  KMUTEX cntl_;
  std::unique_ptr<WDI_ADAPTER_STATE> wdi_;
  ieee80211_vap* vap_ = nullptr;
  PMP_PORT port_ = nullptr;
  vk::tools::DiagClient client_;
};

}  // namespace diagtest
