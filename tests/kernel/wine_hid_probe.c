/* wine-hid-probe.exe: what a Windows program sees of the HID devices through
 * SetupAPI and HID.dll, as hidflash.exe finds the instrument: every HID
 * interface with its vendor and product IDs and feature report length, and
 * for the instrument one exchange (the version command, 75) to show that
 * feature reports go through. Run under Wine in the kernel rig's guest.
 * Wine's bus driver adds the system's devices a moment after it starts, so
 * the list is taken again once a second for up to 30 s until the instrument
 * is there. Prints "INSTRUMENT <version>" when the exchange worked. */
#include <windows.h>
#include <hidsdi.h>
#include <setupapi.h>
#include <stdio.h>
#include <string.h>

static int probe(int verbose) {
  GUID guid;
  HidD_GetHidGuid(&guid);
  HDEVINFO set = SetupDiGetClassDevsW(&guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    printf("SetupDiGetClassDevs failed: %lu\n", GetLastError());
    return 1;
  }
  int found = 0;
  SP_DEVICE_INTERFACE_DATA iface = {sizeof iface};
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, NULL, &guid, i, &iface); ++i) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &iface, NULL, 0, &size, NULL);
    SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = malloc(size);
    detail->cbSize = sizeof *detail;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, size, NULL, NULL)) {
      free(detail);
      continue;
    }
    HANDLE h = CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (verbose) printf("DEVICE %ls", detail->DevicePath);
    free(detail);
    if (h == INVALID_HANDLE_VALUE) {
      if (verbose) printf(" open failed: %lu\n", GetLastError());
      continue;
    }
    HIDD_ATTRIBUTES attributes = {sizeof attributes};
    HidD_GetAttributes(h, &attributes);
    USHORT featureLength = 0;
    PHIDP_PREPARSED_DATA preparsed;
    if (HidD_GetPreparsedData(h, &preparsed)) {
      HIDP_CAPS caps;
      if (HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS) {
        featureLength = caps.FeatureReportByteLength;
      }
      HidD_FreePreparsedData(preparsed);
    }
    if (verbose) {
      printf(" vid %04x pid %04x feature %u\n", attributes.VendorID, attributes.ProductID,
             featureLength);
    }
    if (attributes.VendorID == 0xFF4D && attributes.ProductID == 0xF521 && featureLength == 25) {
      unsigned char request[25] = {0}, reply[25] = {0};
      request[1] = request[2] = request[3] = 255;
      request[24] = 75;
      const BOOL set_ok = HidD_SetFeature(h, request, sizeof request);
      const BOOL get_ok = HidD_GetFeature(h, reply, sizeof reply);
      printf("EXCHANGE set %d get %d status %u\n", set_ok, get_ok, reply[24]);
      if (set_ok && get_ok) {
        printf("INSTRUMENT %.5s\n", (const char*)reply + 1);
        found = 1;
      }
    }
    CloseHandle(h);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

int main(void) {
  for (int second = 0; second < 30; ++second) {
    if (probe(0)) {
      printf("after %d s\n", second);
      return 0;
    }
    Sleep(1000);
  }
  probe(1);
  return 1;
}
