#pragma once

#include <string>

namespace tavro::testing {

// The cards of tests/data/cards as the page gets them.
inline const std::string kIvanovaJson =
    R"({"device":"CARD_READER","card":"MHICard","name":"АННА","surname":"ИВАНОВА",)"
    R"("patronymic":"СЕРГЕЕВНА","birthDate":"05.11.1990","gender":2,"policyType":"OMS20",)"
    R"("policyNumber":"7701234567891234","policyIssueDate":"01.09.2005",)"
    R"("insuranceAccountNumber":""})";
inline const std::string kSemyonovJson =
    R"({"device":"CARD_READER","card":"MHICard","name":"ПЁТР","surname":"СЕМЁНОВ",)"
    R"("patronymic":"ВЯЧЕСЛАВОВИЧ","birthDate":"31.12.2000","gender":1,"policyType":"OMS20",)"
    R"("policyNumber":"5098799789000154","policyIssueDate":"15.01.2019",)"
    R"("insuranceAccountNumber":""})";
inline const std::string kPetrovJson =
    R"({"device":"CARD_READER","card":"RKSberCard","name":"ПЕТР","surname":"ПЕТРОВ",)"
    R"("patronymic":"НИКОЛАЕВИЧ","birthDate":"15.03.1985","gender":0,"policyType":"OMS20",)"
    R"("policyNumber":"7798689743000215","policyIssueDate":"",)"
    R"("insuranceAccountNumber":"11223344595"})";
inline const std::string kSidorovaJson =
    R"({"device":"CARD_READER","card":"KZNOCard","name":"ЕЛЕНА","surname":"СИДОРОВА",)"
    R"("patronymic":"ВИКТОРОВНА","birthDate":"31.12.2001","gender":0,"policyType":"OMS20",)"
    R"("policyNumber":"","policyIssueDate":"","insuranceAccountNumber":"09876543210"})";

// The answer to a card that could not be read.
inline const std::string kReadError = "Card read data error\n";
// A read while another program holds the card past the wait.
inline const std::string kCardInUseError =
    "The card is in use by another program; try again when it is done\n";

}  // namespace tavro::testing
