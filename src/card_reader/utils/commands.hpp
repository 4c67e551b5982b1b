#pragma once

#include <array>
#include <cstdint>
#include <span>

// The command APDUs (ISO/IEC 7816-4) that read the patient record of each
// card type, sent in table order. The last command of each sequence depends
// on the card's answers and is built by the card type's handler.
namespace tavro::card_reader::utils {

using Apdu = std::span<const std::uint8_t>;

// Status bytes the sequences look at.
inline constexpr std::uint8_t SW1_OK = 0x90;
// T=0: SW2 response bytes are waiting.
inline constexpr std::uint8_t SW1_BYTES_AVAILABLE = 0x61;
// T=0: send the command again with Le = SW2.
inline constexpr std::uint8_t SW1_WRONG_LE = 0x6C;

namespace apdu {
// SELECT by DF name "foms_root", no response data.
inline constexpr std::uint8_t SELECT_FOMS_ROOT[] = {0x00, 0xA4, 0x04, 0x0C, 0x09, 0x66, 0x6F,
                                                    0x6D, 0x73, 0x5F, 0x72, 0x6F, 0x6F, 0x74};
// SELECT by DF name "FOMS_ID", no response data.
inline constexpr std::uint8_t SELECT_FOMS_ID[] = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0x46,
                                                  0x4F, 0x4D, 0x53, 0x5F, 0x49, 0x44};
// SELECT the elementary file 0201 of the current DF.
inline constexpr std::uint8_t SELECT_EF_0201[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x01};
// READ BINARY of the file's first three bytes: the outer tag and its length.
inline constexpr std::uint8_t READ_BINARY_HEAD[] = {0x00, 0xB0, 0x00, 0x00, 0x03};
// SELECT by the RK application identifier A0 00 00 04 99 99 D6 43 20.
inline constexpr std::uint8_t SELECT_RK_APPLICATION[] = {0x00, 0xA4, 0x04, 0x00, 0x09, 0xA0, 0x00,
                                                         0x00, 0x04, 0x99, 0x99, 0xD6, 0x43, 0x20};
// READ RECORD 1 of the file with short identifier 1, Le 00.
inline constexpr std::uint8_t READ_RECORD_1_SFI_1[] = {0x00, 0xB2, 0x01, 0x0C, 0x00};
// SELECT by the KZNO DF name FA CD 00 03 57 FF "SocID" 01.
inline constexpr std::uint8_t SELECT_KZNO_APPLICATION[] = {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xFA,
                                                           0xCD, 0x00, 0x03, 0x57, 0xFF, 0x53,
                                                           0x6F, 0x63, 0x49, 0x44, 0x01};
// READ RECORD 1 of the file with short identifier 2, Le 00.
inline constexpr std::uint8_t READ_RECORD_1_SFI_2[] = {0x00, 0xB2, 0x01, 0x14, 0x00};
}  // namespace apdu

inline constexpr std::array<Apdu, 4> MHI_CARD_COMMANDS = {
    apdu::SELECT_FOMS_ROOT, apdu::SELECT_FOMS_ID, apdu::SELECT_EF_0201, apdu::READ_BINARY_HEAD};

inline constexpr std::array<Apdu, 2> RK_CARD_COMMANDS = {apdu::SELECT_RK_APPLICATION,
                                                         apdu::READ_RECORD_1_SFI_1};

inline constexpr std::array<Apdu, 2> KZNO_CARD_COMMANDS = {apdu::SELECT_KZNO_APPLICATION,
                                                           apdu::READ_RECORD_1_SFI_2};

}  // namespace tavro::card_reader::utils
