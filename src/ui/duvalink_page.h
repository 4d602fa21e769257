// CDuvalinkPage: the page "Duvalink" (template 156). It shows up to four Duvalink devices as
// boxes side by side: serial port label, name, model, the two digital ports as LED byte
// controls, the analog values and the analog options; devices on the port of device 1 that
// directly follow it form a chain, drawn by the chain picture instead of their own port labels.
// "Search Duvalinks" starts a new device search. It keeps the base page's notice handling.
// GUI thread only.
#pragma once

#include "ui/connection.h"
#include "ui/device_page.h"

class CDuvalinkServer;

class CDuvalinkPage : public CDevicePage
{
public:
    static constexpr int DEVICES = 4;

    CDuvalinkPage();

    void SetServer(CDeviceServer* server) override;
    BOOL OnInitDialog() override;
    // Shows the eight byte controls (the group is not used).
    void UpdateDisplay(int group) override;
    // Ports and models from the server, the boxes redrawn, the values of a group (-1: all).
    void RefreshValues(int group) override;
    // A digital notice: the value holds both ports of the device whose first byte control is
    // the low address byte.
    void OnDigitalChanged(NotifyCode code, BYTE high, BYTE low, WORD value) override;
    void OnAnalogChanged(NotifyCode code, BYTE high, BYTE low, int value) override;
    // The button's slot: the device search.
    void OnDefineRange() override { OnSearch(); }
    void OnSearch();
    void OnPaint() override;
    void OnActivatedClicked(UINT id);
    void OnRangeClicked(UINT id);

    // The number of devices after device 1 that share its port (0 to 3).
    [[nodiscard]] int GetChainCount() const;
    [[nodiscard]] CConnection& GetChainPicture() { return m_chain; }
    [[nodiscard]] WORD GetComPort(int i) const { return m_comPort[i]; }
    [[nodiscard]] SHORT GetModel(int i) const { return m_model[i]; }

protected:
    // Copies ports and models from the server.
    void TakePortsAndModels();
    // The device's check boxes from the server (analog models), else greyed and unchecked.
    void ShowOptions(int i);
    // The value text of a device's field: decimal for analog models, else "---".
    CString ValueText(int i, int value) const;

    CDuvalinkServer* m_pDuvalinkServer = nullptr; // not owned
    CConnection m_chain;
    WORD m_comPort[DEVICES]{};
    SHORT m_model[DEVICES]{};

    DECLARE_MESSAGE_MAP()
};
