#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/error.hpp"
#include "scanner/barcode/patient.hpp"

namespace tavro::scanner::decoder {

// Decodes the bytes of one scan: OMS10, OMS20 or ENP. Never reads past the
// input; every failure comes with the zero Patient.
tavro::model::Result<barcode::Patient> Decode(std::span<const std::uint8_t> data);

// The steps of Decode, exposed for their tests.
tavro::model::Result<barcode::Patient> decode(std::span<const std::uint8_t> data,
                                              const barcode::OMSScanParams& params);
std::string getFullName(std::span<const std::uint8_t> field, barcode::DecodeType type);
std::string getPolicyNumber(std::span<const std::uint8_t> data);
barcode::Date getShiftDate(std::uint8_t high, std::uint8_t low);
barcode::Date getPolicyExpireDate(std::uint8_t high, std::uint8_t low);
// Eight binary digits per byte, most significant first.
std::string convertBytesToOctalNumberSystem(std::span<const std::uint8_t> bytes);
std::string decodeFullNameFromOctalNumber(const std::string& bits);
void reverse(std::vector<std::uint8_t>& bytes);

}  // namespace tavro::scanner::decoder
