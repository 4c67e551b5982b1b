#pragma once

#include <string>

namespace tavro::testing {

// A paper policy as the scanner simulator takes it, and the record the
// service serves for it.
inline const std::string kIvanovScan =
    "oms20 1234567890123456 ИВАНОВ|ИВАН|ИВАНОВИЧ 1 1977-10-25 never";
inline const std::string kIvanovScanJson =
    R"({"device":"BARCODE_SCANNER","card":"card","name":"ИВАН","surname":"ИВАНОВ",)"
    R"("patronymic":"ИВАНОВИЧ","birthDate":"25.10.1977","gender":1,"policyType":"OMS20",)"
    R"("policyNumber":"1234567890123456","policyIssueDate":"","insuranceAccountNumber":""})";

}  // namespace tavro::testing
