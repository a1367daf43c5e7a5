// Options, scripts and operands that make an allowed program run another one or write a
// file are never covered by the prefix that allows the program; a user-approved prefix
// that includes them is.
#include <gtest/gtest.h>

#include "assistant/tools/shell/command_splitter.hpp"
#include "config/templates.hpp"

namespace vexa::assistant::tools {
namespace {

std::string verdict(const std::string& command, const config::ShellCapabilityConfig& shell) {
  auto check = split_command_segments(shell, command, {}, {});
  if (std::holds_alternative<CommandAllowed>(check)) return "runs";
  if (std::holds_alternative<CommandBlocked>(check)) return "blocked";
  return "asks";
}

TEST(LauncherOptions, WhatAPrefixDoesNotCover) {
  auto shell = config::default_execution_capabilities().shell;
  shell.mode = config::ShellMode::Restricted;
  shell.allowed_command_prefixes = {"find", "sort", "less", "sed", "printf", "tree", "git", "rg", "file", "date",
                                    "rg --pre ./x", "gh pr view", "gh pr diff", "ls", "grep", "tar", "uniq", "xxd",
                                    "fd", "zip", "curl", "wget", "sed -n", "awk", "kubectl get pods", "helm template"};
  const std::pair<const char*, const char*> cases[] = {
      {"rg foo src", "runs"},               {"rg -i -n foo", "runs"},             {"rg --pre ./y foo", "asks"},
      {"rg --pre=./y foo", "asks"},         {"rg --pre-glob '*.pdf' foo", "asks"}, {"rg -z foo", "asks"},
      {"rg -inz foo", "asks"},              {"rg --search-zip foo", "asks"},      {"rg '--pre' y foo", "asks"},
      {"rg --p\\re=y foo", "asks"},         {"rg -- --pre foo", "runs"},           {"rg '$HOME' foo", "runs"},
      {"rg $OPT foo", "asks"},              {"rg \"$OPT\" foo", "asks"},           {"rg foo *", "asks"},
      {"rg foo '*'", "runs"},               {"rg {--pre=y,} foo", "asks"},        {"rg $'\\x2d-pre' y foo", "asks"},
      {"rg --pre ./x foo", "runs"},         {"rg --pre ./x --pre ./y foo", "asks"},
      {"find . -name '*.c'", "runs"},       {"find . -exec rm {} ;", "asks"},     {"find . -execdir x ;", "asks"},
      {"find . -delete", "asks"},           {"find . -fprint f", "asks"},         {"find . -ok x ;", "asks"},
      {"find . -name x -fls f", "asks"},    {"find . -name *.c", "asks"},
      {"sort -u a", "runs"},                {"sort -o out a", "asks"},            {"sort --output=out a", "asks"},
      {"sort --o=out a", "asks"},           {"sort -bo out a", "asks"},           {"sort --compress-program=x a", "asks"},
      {"less -R f", "runs"},                {"less +!touch f", "asks"},           {"less -o log f", "asks"},
      {"less --log-file=x f", "asks"},      {"sed -n 1p f", "runs"},              {"sed -i s/a/b/ f", "asks"},
      {"printf '%s' x", "runs"},            {"printf -v x y", "asks"},            {"tree -o out", "asks"},
      {"file a.gz", "runs"},                {"file -z a.gz", "asks"},             {"file -C -m x", "asks"},
      {"date -u", "runs"},                  {"date -s now", "asks"},              {"date --se=now", "asks"},
      {"gh pr view 12", "runs"},            {"gh pr view --web", "asks"},         {"gh pr diff -w", "asks"},
      {"git grep -n foo", "runs"},          {"git grep -O foo", "asks"},          {"git grep -Ovim foo", "asks"},
      {"git grep -iO foo", "asks"},         {"git grep --open-files-in-pager=vim foo", "asks"},
      {"git grep --open-files foo", "asks"}, {"git diff --stat", "runs"},         {"git diff --ext-diff", "asks"},
      {"git log --output=/tmp/x", "asks"},  {"git log -p", "runs"},               {"git show --textconv HEAD:f", "asks"},
      {"git blame --textconv f", "asks"},   {"git status", "runs"},               {"git -c core.pager=x log", "asks"},
      {"git -p log", "asks"},               {"git commit -m x", "runs"},          {"git $SUB", "asks"},
      {"ls *", "runs"},                     {"grep -r foo $DIR", "asks"},         {"grep -r foo *", "runs"},
      {"sort -T -- -o out a", "asks"},      {"sort -- -o", "runs"},
      // sed's scripts: the e and w commands and flags run and write, -f reads a script
      // from a file; brackets in a regular expression hide its delimiter.
      {"sed 's/hello/world/g' f", "runs"},  {"sed -e '1!G;h;$!d' -e '/x/d' f", "runs"},
      {"sed ':a;N;$!ba;s/\\n/ /g' f", "runs"}, {"sed '1a hello' f", "runs"},     {"sed 'y/abc/xyz/' f", "runs"},
      {"sed -n -e p -- 'e x' f", "runs"},   {"sed -n '1,3p' f", "runs"},          {"sed 'e touch x' f", "asks"},
      {"sed '1e touch x' f", "asks"},       {"sed 's/a/b/e' f", "asks"},          {"sed 's/a/b/gw out' f", "asks"},
      {"sed 's/a/b/;w out' f", "asks"},     {"sed 'W out' f", "asks"},            {"sed ':x e touch x' f", "asks"},
      {"sed '1a t;e touch x' f", "asks"},   {"sed 's/[/]/g;a/;e touch x/' f", "asks"},
      {"sed --expr='e x' f", "asks"},       {"sed -ne'e x' f", "asks"},           {"sed -n -- 'e x' f", "asks"},
      {"sed -f s.sed f", "asks"},           {"sed --file=s.sed f", "asks"},       {"sed -n 'e x' f", "asks"},
      // awk runs and writes through system(), pipes, redirections and gawk's @ calls.
      {"awk '{print $1}' f", "runs"},      {"awk -F '|' -v OFS=, '{print $2}' f", "runs"},
      {"awk 'BEGIN{system(\"x\")}'", "asks"}, {"awk 'BEGIN{\"x\" | getline}'", "asks"},
      {"awk '{print > \"o\"}' f", "asks"}, {"awk '@load \"x\"'", "asks"},     {"awk -f p.awk f", "asks"},
      {"awk -v x=1 -- 'BEGIN{system(\"x\")}'", "asks"}, {"awk --source='BEGIN{system(1)}'", "asks"},
      // Programs that start another one, or write to a second operand.
      {"tar tzf a.tgz", "runs"},            {"tar xf a.tar --to-command=x", "asks"}, {"tar tIf x a.tar", "asks"},
      {"tar -tf a --checkpoint-action=exec=x", "asks"}, {"tar --use-comp=x -tf a", "asks"}, {"tar -cF x -f a .", "asks"},
      {"uniq -c -f 1 f", "runs"},           {"uniq f out", "asks"},               {"uniq --skip-fields=2 f out", "asks"},
      {"xxd -l 64 f", "runs"},              {"xxd f out", "asks"},                {"xxd -r f out", "asks"},
      {"xxd f -s", "asks"},                 {"fd -e c x", "runs"},                {"fd -x touch", "asks"},
      {"fd -HX rm", "asks"},                {"less -k keys f", "asks"},           {"less --lesskey-file=keys f", "asks"},
      {"zip -r a.zip d", "runs"},           {"zip a.zip f -T -TT x", "asks"},     {"curl -s https://x", "runs"},
      {"curl -o f https://x", "asks"},      {"curl -sO https://x", "asks"},       {"curl --outp f https://x", "asks"},
      {"curl -K cfg", "asks"},              {"wget -q https://x", "runs"},        {"wget --use-askpass=x https://x", "asks"},
      {"wget -e x https://x", "asks"},      {"wget -O f https://x", "asks"},
      {"git fetch origin", "runs"},         {"git fetch --upload-pack=x .", "asks"}, {"git pull --upload=x .", "asks"},
      {"git ls-remote --upload-pack=x .", "asks"}, {"git clone -u x . d", "asks"}, {"git clone --template=t . d", "asks"},
      {"git clone -c core.hooksPath=h . d", "asks"}, {"git push --receive-pack=x .", "asks"},
      {"git push --exec=x .", "asks"},      {"git rebase -x 'make' main", "asks"}, {"git rebase --exec=x main", "asks"},
      {"tree -R -H . -L 1", "asks"},        {"kubectl get pods -n x", "runs"},   {"kubectl get pods --kubeconfig=k", "asks"},
      {"helm template x --post-renderer ./y", "asks"},
      {"git archive -o x HEAD", "asks"},    {"git difftool -x x", "asks"},        {"git -C . fetch --upload-pack=x .", "asks"},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(verdict(command, shell), expected) << command;
}

}  // namespace
}  // namespace vexa::assistant::tools
