#pragma once
// The mouse wheel belongs to the page, not to the control that happens to pass under the
// pointer: a select or spin box takes the wheel only while it has the keyboard focus (the user
// clicked or tabbed into it). Otherwise the wheel goes on to the page, which scrolls, and no
// setting changes behind the user's back.
//
// Main thread only.
class QWidget;

namespace ovrin::ui {

// Applies the rule to one control: it no longer takes focus from the wheel, and an unfocused
// control hands every wheel turn to its parent.
void wheel_only_with_focus(QWidget* control);
// Applies the rule to every select, spin box and slider (not scroll bars) inside `root` (root
// included).
void wheel_only_with_focus_within(QWidget* root);

}  // namespace ovrin::ui
