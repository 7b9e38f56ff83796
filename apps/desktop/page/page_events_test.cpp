/*
 * Checks what reaches the page when events are sent through a fake shell that keeps what was
 * emitted for inspection. Payloads are compared as serialised text, so the order of keys counts as
 * well as their content.
 */
#include "apps/desktop/page/page_events.hpp"

#include <gtest/gtest.h>

#include "tests/support/desktop/fake_shell.hpp"

namespace zavo::page {
namespace {

TEST(PageEvents, AnEngineEventGoesStraightToThePage) {
  shell::FakeShell fake;
  ASSERT_TRUE(send_engine_event(fake, WarningEvent{"Cannot use X for saveClip: taken."}));
  ASSERT_EQ(fake.emitted().size(), 1u);
  EXPECT_EQ(fake.emitted()[0].event, "clips://event");
  EXPECT_EQ(fake.emitted()[0].payload.dump(), R"({"type":"warning","message":"Cannot use X for saveClip: taken."})");
  LibraryItem bad;
  bad.id = "01JH0000000000000000000000";
  bad.title = "x";
  // The byte 0xFF occurs nowhere in UTF-8, so the item cannot be written; the emitted count
  // staying at 1 shows that nothing was sent.
  bad.path = "/v/\xff.mp4";
  bad.duration_seconds = 1;
  auto sent = send_engine_event(fake, ClipSavedEvent{bad});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), CoreError::invalid("path contains invalid UTF-8 characters"));
  EXPECT_EQ(fake.emitted().size(), 1u);
  EXPECT_TRUE(fake.notifications().empty());
}

TEST(PageEvents, TheProgramsOwnWarningAndTheUiAction) {
  shell::FakeShell fake;
  ASSERT_TRUE(send_program_warning(fake, "Cannot use X for saveClip: taken."));
  ASSERT_TRUE(send_ui_action(fake, "reviewBuffer"));
  ASSERT_EQ(fake.emitted().size(), 2u);
  EXPECT_EQ(fake.emitted()[0].event, "clips://event");
  // Here "message" comes before "type", the reverse of the engine's warning above.
  EXPECT_EQ(fake.emitted()[0].payload.dump(), R"({"message":"Cannot use X for saveClip: taken.","type":"warning"})");
  EXPECT_EQ(fake.emitted()[1].event, "clips://ui-action");
  EXPECT_EQ(fake.emitted()[1].payload.dump(), R"("reviewBuffer")");
}

}  // namespace
}  // namespace zavo::page
