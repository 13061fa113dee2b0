#pragma once

namespace ruvo::git {

// Makes libgit2 allocate through malloc as before, but never free an address inside its own loaded image.
// libgit2 1.5 hands its static empty string to free() when a filter (line endings, ident, a filter driver) turns
// an empty work-tree file into nothing, which aborts the whole process in every diff or patch of such a file:
// a file emptied under core.autocrlf, or a new empty file under "* text=auto". Called once, right after
// git_libgit2_init.
void install_libgit2_allocator();

// True when ptr lies in one of libgit2's loaded segments (its static data), which no free may release.
bool is_in_libgit2_image(const void* ptr);

}  // namespace ruvo::git
