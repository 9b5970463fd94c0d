// The event stream's order: a snapshot put first comes ahead of the changes published while it
// was being read, and they follow it in the order they came.
#include <gtest/gtest.h>

#include <chrono>

#include "events.h"

TEST(event_hub, a_snapshot_put_first_comes_before_the_changes_made_while_it_was_read) {
    event_hub hub;
    const auto mine = hub.subscribe();
    const auto other = hub.subscribe();
    hub.publish("unit", {{"port", "1-1"}, {"state", "running"}});
    hub.publish("unit", {{"port", "1-1"}, {"state", "passed"}});
    hub.publish_first(mine, "units", nlohmann::json::array({{{"port", "1-1"}}}));
    const std::optional<std::string> taken = hub.take(mine, std::chrono::milliseconds(0));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken,
              "event: units\ndata: [{\"port\":\"1-1\"}]\n\n"
              "event: unit\ndata: {\"port\":\"1-1\",\"state\":\"running\"}\n\n"
              "event: unit\ndata: {\"port\":\"1-1\",\"state\":\"passed\"}\n\n");
    // The snapshot was for one subscriber alone.
    EXPECT_EQ(hub.take_now(other).find("event: units"), std::string::npos);
    hub.unsubscribe(mine);
    hub.unsubscribe(other);
}
