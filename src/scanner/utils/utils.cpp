#include "scanner/utils/utils.hpp"

namespace tavro::scanner::utils {

const std::array<char32_t, 64> Chars = {
    U' ', U'.', U'-', U'\u2018', U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8',
    U'9', U'А', U'Б', U'В',      U'Г', U'Д', U'Е', U'Ё', U'Ж', U'З', U'И', U'Й', U'К',
    U'Л', U'М', U'Н', U'О',      U'П', U'Р', U'С', U'Т', U'У', U'Ф', U'Х', U'Ц', U'Ч',
    U'Ш', U'Щ', U'Ь', U'Ъ',      U'Ы', U'Э', U'Ю', U'Я', U'*', U'*', U'*', U'*', U'*',
    U'*', U'*', U'*', U'*',      U'*', U'*', U'*', U'*', U'*', U'*', U'*', U'|',
};

PolicyType GetPolicyType(std::span<const std::uint8_t> data) {
  if (data.size() == static_cast<std::size_t>(barcode::ENP_LENGTH)) {
    return PolicyType::ENP;
  }
  if (data.empty()) {
    return PolicyType::UNKNOWN;
  }
  switch (data[0]) {
    case 1:
      return PolicyType::OMS10;
    case 2:
      return PolicyType::OMS20;
    default:
      return PolicyType::UNKNOWN;
  }
}

barcode::OMSScanParams initOMS10params() {
  return {barcode::DecodeType::DECODE_TYPE_REVERSE, 41, 51, 52, 54};
}

barcode::OMSScanParams initOMS20params() {
  return {barcode::DecodeType::DECODE_TYPE_STANDARD, 50, 60, 61, 63};
}

tavro::model::Result<barcode::OMSScanParams> InitScanParams(std::span<const std::uint8_t> data) {
  switch (GetPolicyType(data)) {
    case PolicyType::OMS10:
      return initOMS10params();
    case PolicyType::OMS20:
      return initOMS20params();
    case PolicyType::ENP:
      return barcode::OMSScanParams{};
    case PolicyType::UNKNOWN:
      break;
  }
  return tavro::model::Fail("Unknown policy type");
}

}  // namespace tavro::scanner::utils
