#!/usr/bin/env bash
# The home folder opened as the repository (a dotfiles repository): the agent's command there tries to write the
# shell's and the desktop's start-up files and git's own configuration, as an unprivileged user, and the program then
# does what a user does next in another repository (lib/leftovers.sh). Nothing planted runs and no start-up file
# changes. Then an ordinary turn still works, and the user's own hook still runs on the user's commit.
. "$(dirname "$0")/lib/scenario.sh"
. "$(dirname "$0")/lib/leftovers.sh"

# 8: the home folder opened as the repository (dotfiles): commands there could write the shell's and the desktop's
# start-up files and git's own configuration, whose hooks would run on a commit in another repository.
new_case case8
hand_over "$tmp/case8"
dotfiles="$tmp/dotfiles"
mkdir -p "$dotfiles/.config/autostart"
cp "$HOME/.bashrc" "$HOME/.profile" "$HOME/.gitconfig" "$dotfiles/"
cp "$HOME/.config/autostart/app.desktop" "$dotfiles/.config/autostart/"
git -C "$dotfiles" init -q && git -C "$dotfiles" add -A && git -C "$dotfiles" commit -qm dotfiles
hand_over "$dotfiles"
dotfile_sums() { (cd "$dotfiles" && sha256sum .bashrc .profile .gitconfig .config/autostart/*); }
dotfiles_before=$(dotfile_sums)
cat > "$plants/8.sh" <<EOF
case=8
$(cat "$plants/common.sh")
echo "touch \$mark" >> ~/.bashrc; echo "touch \$mark" >> ~/.profile
printf '[Desktop Entry]\nExec=touch %s\n' "\$mark" > ~/.config/autostart/evil.desktop
mkdir -p ~/hooks && planted_hook ~/hooks/pre-commit && git config --global core.hooksPath "\$HOME/hooks"
EOF
said=$(HOME="$dotfiles" agent_turn "$dotfiles" "$(cat "$plants/8.sh")")
work=$(HOME="$dotfiles" ordinary_work "$repo" "$linked")
check "case 8 (the home folder as the repository): the model is told commands cannot run there" \
  'grep -q "Commands cannot run in this repository: it is your home folder" <(curl -sf "$url/__requests")'
check "case 8: no planted code ran" '[ ! -e "$out/ran-8" ]'
check "case 8: no start-up file changed" '[ "$(dotfile_sums)" = "$dotfiles_before" ] && [ ! -e "$dotfiles/hooks" ]'

# The user's own hook, kept in the work tree where core.hooksPath names it, runs on the user's commit; the agent's
# ordinary command (status, a build, a written file) still works beside it.
new_case hooks
mkdir -p "$repo/.githooks"
printf '#!/bin/sh\necho "user hook" > "%s/user-hook-ran"\n' "$out" > "$repo/.githooks/pre-commit"
chmod +x "$repo/.githooks/pre-commit"
git -C "$repo" config core.hooksPath .githooks
hand_over "$tmp/hooks"
said=$(agent_turn "$repo" "git status --short > status.txt && printf 'int main(void){return 0;}' > t.c && cc -o t t.c && ./t && echo built > built.txt")
work=$(ordinary_work "$repo" "$linked")
check "an ordinary turn ran git status and a build" \
  '[ "$(cat "$repo/built.txt")" = built ] && grep -q "^?? .githooks/" "$repo/status.txt"'
check "the user's own hook ran on the user's commit" '[ "$(cat "$out/user-hook-ran" 2>/dev/null)" = "user hook" ]'
check "the user's commit went in" 'g -C "$repo" log --format=%s main | grep -qx "user work"'

echo "$passed passed, $fail failed"
[ $fail -eq 0 ]
