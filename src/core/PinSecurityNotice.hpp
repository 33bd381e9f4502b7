#pragma once
// What the operator is told about the strength of the classroom PIN (the README says the same).
#include <string_view>

namespace tevorin::core {

inline constexpr std::string_view kPinSecurityNotice =
    "PIN 強度提醒：以 --disable-tls 使用的教室 PIN，或在他人可擷取 TLS 握手的網路上與只支援 "
    "PSK-AES128-GCM-SHA256 的教師端連線時，PIN 可能被離線猜出，請使用夠長的隨機 PIN。"
    "本專案的教師工具與學生端採用臨時金鑰套件（ECDHE-PSK），被動監聽者無法藉此測試 PIN。";

} // namespace tevorin::core
