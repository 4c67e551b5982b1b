#include "starter/starter.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/recording_handler.hpp"
#include "support/temp_dir.hpp"

namespace tavro::starter {
namespace {

using ::testing::ElementsAre;

class StarterTest : public ::testing::Test {
 protected:
  StarterTest() { testing::WriteFile(dir_ / "conf.json", "{}"); }
  std::string ConfFile() const { return (dir_ / "conf.json").string(); }

  testing::TempDir dir_;
  testing::LogCapture capture_;
  testing::RecordingHandler handler_;
};

TEST_F(StarterTest, DestroysTheHandlerWhenTheWebFrontReturns) {
  Start(handler_, ConfFile(),
        [&](api::Handler&, const model::config::ServerConfig&,
            const initializer::Serving&) -> model::StartResult {
          handler_.Record("WebFront");
          return {};
        });
  EXPECT_THAT(handler_.Calls(), ElementsAre("Init()", "WebFront", "Destroy"));
}

TEST_F(StarterTest, DestroysTheHandlerWhenTheSequenceThrows) {
  EXPECT_THROW(Start(handler_, ConfFile(),
                     [](api::Handler&, const model::config::ServerConfig&,
                        const initializer::Serving&) -> model::StartResult {
                       throw std::runtime_error("web front failed");
                     }),
               std::runtime_error);
  EXPECT_THAT(handler_.Calls(), ElementsAre("Init()", "Destroy"));
}

}  // namespace
}  // namespace tavro::starter
