// One key press read straight from the console: the controlling terminal,
// not standard input, without echo and without waiting for Enter.
#pragma once

// Flushes standard output, then waits for one key press on /dev/tty.
// Returns the key's first byte (0-255); the rest of a multi-byte key such as
// an arrow or function key is read with it and discarded.  Returns -1 at
// once when no key can be read: no controlling terminal (a script, a cron
// job, CI), a hang-up or a read error.
//
// The terminal's settings are restored right after the key, and also when
// the process is ended by SIGINT, SIGQUIT, SIGTERM or SIGHUP during the
// wait.  SIGTSTP restores them and stops the process; on SIGCONT the wait's
// mode is put back.
int wait_for_key();
