// SPDX-License-Identifier: MIT
// tavrin --list: the login manager's current inhibitors.
#ifndef TAVRIN_LIST_H
#define TAVRIN_LIST_H

// Prints logind's inhibitors as a table, or as a JSON array when json is set.
// Returns the exit status: 0, or 1 when no login manager answers (said on stderr).
int list_inhibitors(bool json);

#endif
