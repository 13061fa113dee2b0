#pragma once
#include <cstdint>

namespace ruvo::git {

// Makes libgit2 allocate through malloc as before, but never free an address inside its own loaded image.
// libgit2 1.5 hands its static empty string to free() when a filter (line endings, ident, a filter driver) turns
// an empty work-tree file into nothing, which aborts the whole process in every diff or patch of such a file:
// a file emptied under core.autocrlf, or a new empty file under "* text=auto". Called once, right after
// git_libgit2_init.
void install_libgit2_allocator();

// libgit2 1.5 reads an attribute or ignore file whole into one new string buffer, whatever its size; git ignores one
// over its limit. Once a file of `file_size` bytes (over kPatternFileLimit) has been met where libgit2 reads such
// files, libgit2's request for a new string buffer of exactly the size it reads that file into is refused: libgit2
// then takes the file for missing, as git ignores it. Only the last few such sizes are kept.
void refuse_whole_reads_of(std::uint64_t file_size);

// True when ptr lies in one of libgit2's loaded segments (its static data), which no free may release.
bool is_in_libgit2_image(const void* ptr);

}  // namespace ruvo::git
