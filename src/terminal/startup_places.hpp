#pragma once
// Places whose files the user's shell, desktop, git or this program read later as instructions or settings, or run,
// weighed against the work tree a sandboxed command may write:
// - a work tree that is or holds the home folder, the user's configuration folder, the ssh folder, ZDOTDIR, the
//   system's /etc or an XDG configuration folder, or git's own configuration file, or that is or lies in a folder of
//   start-up files (the configuration folder's autostart, systemd, environment.d, git and fish folders, ZDOTDIR, /etc),
//   refuses commands with a sentence: their files cannot all be kept apart from the rest;
// - the folders on the program's PATH, the program's own folder and data folder and the settings files it reads at
//   start-up that lie inside the work tree are kept read-only (made first when missing), so that no command can plant a program
//   that the program or git would then run in place of the real one; one that is the work tree itself refuses.
#include "terminal/kept_paths.hpp"

namespace ruvo::terminal {

void keep_startup_places(KeptPathsBuilder& kept);

}  // namespace ruvo::terminal
