// Every text the tool shows to the operator, in UTF-8, character for
// character (trailing blanks are part of the texts).
//
// A folder of its own at the bottom of the layers: the protocol, the tool's
// handlers and every back end use the same texts, and this header includes
// nothing of the project, so none of them depends on another to reach them.
#pragma once

#include <string_view>

namespace hidflash::texts {

// Window and controls.
inline constexpr std::string_view kFormCaptionDesign = "Прошивка";
inline constexpr std::string_view kFormCaptionPrefix = "Прошивка версии ";
inline constexpr std::string_view kFirmwareVersion = "G1.16";
inline constexpr std::string_view kFormCaptionSuffix = " для ЮФ16";
inline constexpr std::string_view kFormCaptionModelInfix = " для клемар ЮФ-";
inline constexpr std::string_view kB1Caption = "Обновление прошивки";
inline constexpr std::string_view kL33Caption = "Серийный номер";
inline constexpr std::string_view kL44Caption = "Батарейка";
inline constexpr std::string_view kButton1Caption = "Очистка экрана";
inline constexpr std::string_view kButton2Caption = "Стереть чип";
inline constexpr std::string_view kButton3Caption = "Сереть биты опций";
inline constexpr std::string_view kButton4Caption = "Запись номера";
inline constexpr std::string_view kB5Caption = "Установить биты записи";
inline constexpr std::string_view kButton6Caption = "Button6";

// Start-up.
inline constexpr std::string_view kAlreadyRunning = "Вы пытаетесь запустить программу повторно";
inline constexpr std::string_view kCompanionImage = "GXE_w38.exe";

// Connection.
inline constexpr std::string_view kModelPrefix = "Клемар ЮФ-";
inline constexpr std::string_view kConnectedSuffix = " подключен";
inline constexpr std::string_view kDisconnectedSuffix = " отключен";
inline constexpr std::string_view kModel = "16";
// The instrument is plugged in but cannot be opened or claimed.
inline constexpr std::string_view kNoAccess =
    "Нет доступа к устройству: установите правило udev из пакета hidflash, затем отключите и "
    "снова подключите устройство";
inline constexpr std::string_view kDeviceInUse =
    "Устройство занято другой копией программы или другой программой: закройте её";
inline constexpr std::string_view kDeviceOpenFailed = "Не удаётся открыть устройство, ошибка ";

// Status poll.
inline constexpr std::string_view kConnectDevice = "Подключите устройство ";
inline constexpr std::string_view kChargeBattery = "Зарядите батарею";
inline constexpr std::string_view kMillivolts = "мВ";
inline constexpr std::string_view kCurrentVersion = "Текущая версия прошивки ";
inline constexpr std::string_view kReloadFirmware = "Перезагрузите прошивку";
inline constexpr std::string_view kReloadFirmwareVersion = "Перезагрузите прошивку ";
inline constexpr std::string_view kNoUid = "0000";

// Command exchange.
inline constexpr std::string_view kReadFault = "Сбой чтения";
inline constexpr std::string_view kProtocolError = "Ошибка протокола ";
inline constexpr std::string_view kCommand = "команда ";
inline constexpr std::string_view kWriteFault = "Сбой записи";
inline constexpr std::string_view kWriteRetry = "Повтор записи";
inline constexpr std::string_view kWriteError = "Ошибка записи";
// The text of the error raised by an exchange when no instrument is current.
inline constexpr std::string_view kNoDevice = "Устройство не подключено";

// Update.
inline constexpr std::string_view kProtectionNotSet = "Биты защиты не установлены";
inline constexpr std::string_view kWriteBitsNotSet = "Биты записи не установлены";
inline constexpr std::string_view kEraseFailed = "Сбой очистки";
inline constexpr std::string_view kEraseDone = "Очистка успешно";
inline constexpr std::string_view kUpdating = "Обновление прошивки";
inline constexpr std::string_view kBlockFault = "Сбой записи 1 ";
inline constexpr std::string_view kUpdateDone = "Прошивка успешно";

}  // namespace hidflash::texts
