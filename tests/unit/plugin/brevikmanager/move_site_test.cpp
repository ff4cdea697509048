// The site move's own guards, on a stand-in machine: what it refuses before
// touching the record, and the fault guard that leaves the record idle.

#include <gtest/gtest.h>

#include <stdexcept>

#include "unit/plugin/brevikmanager/manager_fixture.hpp"

namespace fendrel::test {
namespace {

// Outbound requests that fail in a way nothing expects.
class ThrowingCommunication final : public communication::Communication {
 public:
  http::Exchange CreateAndExecuteRequest(std::string_view, std::string_view, std::string_view,
                                         std::string_view, const protocol::Headers&,
                                         const model::ProxySetting*) override {
    throw std::runtime_error("connection table corrupted");
  }
};

class MoveSite : public ManagerTest {
 protected:
  std::filesystem::path RecordFile() const {
    return TalvoraFolder() / "plugin" / "fendrel" / "fendrel_agent_plugin_move_site.json";
  }
};

TEST_F(MoveSite, NothingIsRecordedWithoutADestinationOrATalvoraFolder) {
  auto moved = Manager().UpdateSiteID("txn-m", "E1", "", nullptr);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text(), "SiteID is blank");
  EXPECT_EQ(Lines("failed as SiteID was blank").size(), 1u);
  MachineTool({"svc", "delete", "Talvora"});
  moved = Manager().UpdateSiteID("txn-m", "E1", "S-4", nullptr);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(moved.error().Text().starts_with("No Talvora installation detected. Error: "));
  EXPECT_FALSE(std::filesystem::exists(RecordFile()));
  EXPECT_FALSE(moveSite_.has_value());
}

TEST_F(MoveSite, AFaultInsideTheMoveLeavesTheRecordIdleAndIsReported) {
  config_.BrevikSetupYUPAMD5URL = "http://127.0.0.1:9/VOVARU.md5";
  brevikmanager::brevikManager manager(log_, &config_, &moveSite_, &status_,
                                       std::make_unique<ThrowingCommunication>(),
                                       statusPath_.string());
  // Removal finds no agent; the installation's first request throws.
  auto moved = manager.UpdateSiteID("txn-m", "E1", "S-4", nullptr);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().Text(), "crashed fendrel plugin with error: connection table corrupted");
  const auto record = nlohmann::json::parse(ReadFile(RecordFile()));
  EXPECT_EQ(record["IsMoveSiteInitiated"], false);
  EXPECT_EQ(record["MoveToSite"], "");
  ASSERT_EQ(Lines("crashed fendrel plugin with error: connection table corrupted and trace is : "
                  "Move-Fault")
                .size(),
            1u)
      << lines_->text;
  // The call stack follows the message, said to be the catch site's: where
  // an exception was thrown is not known.
  EXPECT_NE(lines_->text.find("the call stack below is where the exception was caught"),
            std::string::npos)
      << lines_->text;
  EXPECT_NE(lines_->text.find("UpdateSiteID"), std::string::npos) << lines_->text;
}

}  // namespace
}  // namespace fendrel::test
