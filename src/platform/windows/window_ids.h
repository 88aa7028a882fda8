// Names by which the main window and its controls are found: by the window
// procedure, and by the programs that drive the window in tests.
#pragma once

namespace hidflash::win {

inline constexpr wchar_t kMainWindowClass[] = L"TMForm";

// Control identifiers (GetDlgItem on the main window).
enum ControlId : int {
  kIdB1 = 101,
  kIdPr1,
  kIdLabel1,
  kIdL33,
  kIdE1,
  kIdL44,
  kIdL3,
  kIdL4,
  kIdPanel1,
  kIdLB,
  kIdButton1,
  kIdButton2,
  kIdButton3,
  kIdButton4,
  kIdB5,
  kIdButton6,
};

}  // namespace hidflash::win
