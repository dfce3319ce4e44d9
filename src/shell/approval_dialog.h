#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "connection/app_handle.h"

namespace corvane::shell {

// The owner's question about an AI client: a window of its own titled "Corvane" that names the
// client and its site and shows the code of the sign-in page, with "Deny" (focused, the default)
// and "Allow". It stays above other windows, so it is seen while the main window is hidden.
// done(true) only for "Allow"; closing the window, "Deny" or the prompt's time-out give
// done(false). GTK thread only.
void show_approval_dialog(const connection::ApprovalPrompt& prompt, std::function<void(bool)> done);

// The desktop notification's texts for the question, shown while the main window is hidden.
// The body is plain text even where a server reads markup ('<', '>' and '&' of the client's
// words are left out).
std::string approval_summary(const connection::ApprovalPrompt& prompt);
std::string approval_body(const connection::ApprovalPrompt& prompt);

// Answers the open question as the owner would (test builds' hooks); false when none is open.
bool answer_open_approval(bool allow);
// How many questions are open (test builds' hooks).
std::size_t open_approvals();

}  // namespace corvane::shell
