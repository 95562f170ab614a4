// The page-link rules both shells follow, without a web view.

#include "platform/window/page_link.h"

#include <gtest/gtest.h>

#include <string>

namespace tovra::platform::window {
namespace {

TEST(PageLink, LinesGoOnlyToTheOwnPageOnceItSpokeSinceItsLoadBegan) {
  PageLink link;
  EXPECT_FALSE(link.may_deliver(true)) << "a page that never spoke listens to nothing";
  link.own_page_spoke();
  EXPECT_TRUE(link.may_deliver(true));
  EXPECT_FALSE(link.may_deliver(false)) << "never to a page of another origin";
  link.load_started();
  EXPECT_FALSE(link.may_deliver(true)) << "a page loaded again must speak again";
  link.own_page_spoke();
  EXPECT_TRUE(link.may_deliver(true));
  (void)link.process_gone("it crashed");
  EXPECT_FALSE(link.may_deliver(true)) << "no page is left to listen";
}

TEST(PageLink, AGonePageIsLoadedAgainUpToTheLimitThenLostWithItsReason) {
  PageLink link;
  for (int i = 1; i <= PageLink::kReloadLimit; ++i) {
    SCOPED_TRACE(i);
    const PageLoss loss = link.process_gone("it crashed");
    EXPECT_TRUE(loss.reload);
    EXPECT_TRUE(loss.reason.empty());
  }
  const PageLoss lost = link.process_gone("it exceeded its memory limit");
  EXPECT_FALSE(lost.reload);
  EXPECT_EQ(lost.reason,
            "the window's web view process ended 4 times (the last time it exceeded its memory limit); the page was "
            "not loaded again");
  EXPECT_FALSE(link.process_gone("it crashed").reload) << "a lost page stays lost";
}

TEST(PageLink, AViewThatCannotLoadAgainLosesItsPageAtOnce) {
  PageLink link;
  const PageLoss lost = link.process_gone("its browser process ended", false);
  EXPECT_FALSE(lost.reload);
  EXPECT_EQ(lost.reason,
            "the window's web view process ended (its browser process ended); the page was not loaded again");
}

}  // namespace
}  // namespace tovra::platform::window
