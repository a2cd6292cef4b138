// Where the user placed the viewer window, from sequences of the window's events as openbox and
// Qt deliver them, late ones included (tables of cases).
#include "viewer/window/window_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ovrin::viewer {
namespace {

// The screen area for all cases: a frame lies past the right edge when x + width exceeds 1280, and
// past the bottom when y + height exceeds 800.
const QRect kArea(0, 0, 1280, 800);

// One event: the program asks for a frame's top left, or the frame is reported (known or, before
// the window manager framed the window, the window alone).
struct Event {
    // Frame and Bare both become frameChanged calls and differ only in the flag that says whether
    // the frame is known. Asked becomes programMoves, so the report that follows such a request
    // has to be an event of its own.
    enum Kind { Asked, Frame, Bare } kind;
    QRect frame;
};
// The size stays zero because run() passes on only the top left of this event.
Event asked(int x, int y) {
    return {Event::Asked, QRect(x, y, 0, 0)};
}
Event frame(int x, int y, int w, int h) {
    return {Event::Frame, QRect(x, y, w, h)};
}
Event bare(int x, int y, int w, int h) {
    return {Event::Bare, QRect(x, y, w, h)};
}

struct Case {
    std::string name;
    std::vector<Event> events;
    // Each value counts pixels outside kArea: a frame at x = -200 gives left 200, and one at y =
    // 230 with height 719 ends at 949 and gives bottom 149.
    QMargins beyond;            // what the user placed past the edges (left, top, right, bottom)
    // Empty when the last frame reaches no further past any edge than `beyond` allows, so there is
    // nothing to move: with bottom 149, a frame ending at 948 stays where it is.
    std::optional<QPoint> put;  // where a resize's check then puts the last frame
};

// Each call starts from a fresh placement and replays the events in order. The order matters,
// since the same frame can count as the user's drag or as the program's move depending on what
// came before it.
WindowPlacement run(const std::vector<Event>& events) {
    WindowPlacement p;
    for (const Event& e : events) {
        if (e.kind == Event::Asked)
            p.programMoves(e.frame.topLeft());
        else
            p.frameChanged(e.frame, e.kind == Event::Frame, kArea);
    }
    return p;
}

TEST(WindowPlacement, WhatTheUserPlacedPastTheEdgesStaysAndWhatResizesPushedComesBack) {
    // In the first case the drag ends at 230 + 719 = 949, so the user owns 149 below the bottom.
    // Widening to 779 then reaches 710 + 779 = 1489, which is not the user's doing, so x returns
    // to 1280 - 779 = 501 while y stays 230. In the case where a resize had already pushed the
    // window to 853, the drag on to 953 adds only its own 100, and y goes back to 100.
    const std::vector<Case> cases = {
        {"a drag down past the bottom, then made wide past the right edge",
         {frame(366, 53, 549, 719), frame(710, 230, 549, 719), frame(710, 230, 779, 719)},
         {0, 0, 0, 149},
         QPoint(501, 230)},
        {"the drop handled after a resize of the window's own",
         {frame(366, 53, 549, 719), frame(366, 53, 551, 719), frame(710, 230, 551, 719),
          frame(710, 230, 779, 719)},
         {0, 0, 0, 149},
         QPoint(501, 230)},
        {"the drop handled after the program's own move and a resize",
         {frame(366, 53, 549, 719), asked(300, 53), frame(300, 53, 549, 719),
          frame(300, 53, 551, 719), frame(644, 230, 551, 719)},
         {0, 0, 0, 149},
         std::nullopt},
        {"a drag past the left edge, then made smaller",
         {frame(501, 230, 779, 718), frame(-200, 230, 779, 718), frame(-200, 230, 581, 551)},
         {200, 0, 0, 0},
         std::nullopt},
        {"a drag back inside takes back what lay past the edge",
         {frame(366, 53, 549, 719), frame(710, 230, 549, 719), frame(700, 60, 549, 719),
          frame(700, 60, 549, 800)},
         {0, 0, 0, 0},
         QPoint(700, 0)},
        {"a drag partly back keeps the rest",
         {frame(366, 53, 549, 719), frame(710, 230, 549, 719), frame(710, 130, 549, 719),
          frame(710, 130, 549, 769)},
         {0, 0, 0, 49},
         QPoint(710, 80)},
        {"the framing at the asked place, 4 past the bottom, the frame known at once",
         {asked(480, 21), bare(480, 21, 777, 758), frame(480, 21, 779, 783),
          frame(480, 21, 779, 783)},
         {0, 0, 0, 0},
         QPoint(480, 17)},
        {"the framing reported late, after resizes, the window's place first without its frame",
         {asked(480, 21), bare(480, 21, 777, 700), bare(480, 21, 777, 758), bare(481, 41, 777, 758),
          frame(480, 21, 779, 783)},
         {0, 0, 0, 0},
         QPoint(480, 17)},
        {"openbox's move by the frame's margins as an Alt+right-button resize ends",
         {frame(366, 53, 549, 719), frame(366, 53, 616, 800), frame(366, 53, 616, 799),
          frame(365, 33, 616, 799)},
         {0, 0, 0, 0},
         QPoint(365, 1)},
        {"a drag down while a resize had pushed the window past the bottom: the drag's part stays",
         {frame(366, 53, 549, 719), frame(366, 53, 549, 800), frame(366, 153, 549, 800)},
         {0, 0, 0, 100},
         QPoint(366, 100)},
        {"the window manager pulls the frame onto the screen on the way to the program's place",
         {frame(366, 53, 549, 719), frame(710, 230, 549, 719), frame(710, 230, 779, 719),
          asked(501, 230), frame(501, 230, 779, 719), frame(501, 81, 779, 719),
          frame(501, 230, 779, 718)},
         {0, 0, 0, 149},
         std::nullopt},
        {"the window manager keeps the window on the screen, away from the program's place",
         {frame(366, 53, 549, 719), frame(710, 230, 549, 719), frame(710, 230, 779, 719),
          asked(501, 230), frame(501, 230, 779, 719), frame(501, 81, 779, 719),
          frame(501, 81, 779, 718)},
         {0, 0, 0, 0},
         std::nullopt},
        {"maximised and back: the placing is as before",
         {frame(366, 53, 549, 719), frame(251, 121, 549, 719), frame(0, 0, 903, 800),
          frame(251, 121, 549, 719), frame(251, 121, 600, 719)},
         {0, 0, 0, 40},
         std::nullopt},
        {"maximised at the size it had: moved there and back",
         {frame(366, 53, 549, 719), frame(251, 121, 549, 719), frame(251, 0, 549, 719),
          frame(251, 121, 549, 719)},
         {0, 0, 0, 40},
         std::nullopt},
        {"no frame ever known: nothing is the user's",
         {bare(366, 53, 547, 694), bare(710, 230, 547, 694), bare(710, 230, 777, 694)},
         {0, 0, 0, 0},
         QPoint(503, 106)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowPlacement p = run(c.events);
        EXPECT_EQ(p.placedBeyond(), c.beyond);
        // The last event has to be a reported frame, as it is in every case above: an asked one
        // has no size, and an empty list has no last element.
        EXPECT_EQ(p.keptInside(c.events.back().frame, kArea), c.put);
    }
}

}  // namespace
}  // namespace ovrin::viewer
