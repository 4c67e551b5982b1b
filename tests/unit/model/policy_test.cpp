#include "model/policy.hpp"

#include <gtest/gtest.h>

namespace tavro::model {
namespace {

struct EmptyCase {
  const char* what;
  Policy policy;
  bool empty;
};

Policy Named(std::string surname, std::string name) {
  Policy p;
  p.Surname = std::move(surname);
  p.Name = std::move(name);
  return p;
}

Policy Typed(std::string type, std::string number) {
  Policy p;
  p.Type = std::move(type);
  p.Number = std::move(number);
  return p;
}

TEST(PolicyTest, IsEmptyOnlyWhenNothingIdentifiesAPatient) {
  Policy everythingButIdentity;
  everythingButIdentity.Device = "CARD_READER";
  everythingButIdentity.Card = "MHICard";
  everythingButIdentity.Patronymic = "Ivanovich";
  everythingButIdentity.BirthDate = "01.02.1990";
  everythingButIdentity.Gender = 1;
  everythingButIdentity.IssueDate = "01.02.2010";
  everythingButIdentity.InsuranceNumber = "12345678901";
  Policy nameAndEnp = Named("Ivanov", "Ivan");
  nameAndEnp.Type = "ENP";

  const EmptyCase cases[] = {
      {"zero policy", Policy{}, true},
      {"surname and name", Named("Ivanov", "Ivan"), false},
      {"name only", Named("", "Ivan"), true},
      {"surname only", Named("Ivanov", ""), true},
      {"names with ENP type", nameAndEnp, false},
      {"OMS10 without names or number", Typed("OMS10", ""), false},
      {"OMS20 without names or number", Typed("OMS20", ""), false},
      {"ENP with number", Typed("ENP", "1234567890123456"), false},
      {"ENP without number", Typed("ENP", ""), true},
      {"number only", Typed("", "1234567890123456"), false},
      {"lower-case enp", Typed("enp", ""), false},
      {"ENP with trailing space", Typed("ENP ", ""), false},
      {"device, card, dates, gender, account only", everythingButIdentity, true},
  };
  for (const EmptyCase& c : cases) {
    EXPECT_EQ(c.policy.IsEmpty(), c.empty) << c.what;
  }
}

TEST(PolicyTest, EqualityCoversEveryField) {
  const Policy base{"d", "c", "n", "s", "p", "b", 1, "t", "1", "i", "a"};
  EXPECT_EQ(base, Policy(base));

  void (*const changes[])(Policy&) = {
      [](Policy& p) { p.Device += "x"; },
      [](Policy& p) { p.Card += "x"; },
      [](Policy& p) { p.Name += "x"; },
      [](Policy& p) { p.Surname += "x"; },
      [](Policy& p) { p.Patronymic += "x"; },
      [](Policy& p) { p.BirthDate += "x"; },
      [](Policy& p) { p.Gender = 2; },
      [](Policy& p) { p.Type += "x"; },
      [](Policy& p) { p.Number += "x"; },
      [](Policy& p) { p.IssueDate += "x"; },
      [](Policy& p) { p.InsuranceNumber += "x"; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Policy changed = base;
    changes[i](changed);
    EXPECT_NE(base, changed) << "field " << i;
  }
}

}  // namespace
}  // namespace tavro::model
