# Turns the command blocks of a README (Markdown) or of a manual page's EXAMPLES section
# (roff) into one bash script that runs them in order; scripts/readme-examples.sh says what
# a command block is. Set `file` to the name shown in messages, and `roff` to 1 for a manual
# page. Each block becomes
#   __example FILE:LINE          then the block's lines, or
#   __not_run FILE:LINE REASON   then __expect_built with the build/gcc/ files it names and
#                                __expect_library with its build/gcc/ library folders.
# A block that reads a port file ($(cat X)) after a board was started with --port-file X,
# with no `until [ -s X ]` between the two, becomes __fail: the file may not be there yet.

function shellQuote(text) {
  gsub(/'/, "'\\''", text)
  return "'" text "'"
}

function startBlock(line) {
  in_block = 1
  block_line = line
  block_text = ""
  block_blank_tail = ""
  block_skip = skip_next
  block_reason = skip_reason
  skip_next = 0
}

function addLine(text) {
  if (text ~ /^[ \t]*$/) {
    block_blank_tail = block_blank_tail "\n"
    return
  }
  block_text = block_text block_blank_tail text "\n"
  block_blank_tail = ""
}

function builtFilesOf(text,    words, count, i, word, out) {
  out = ""
  count = split(text, words, /[ \t\n"'()=;&|]+/)
  for (i = 1; i <= count; i++) {
    word = words[i]
    sub(/^\.\//, "", word)
    sub(/[.,:]+$/, "", word)
    if (word ~ /^build\/gcc\/[A-Za-z0-9_.\/+-]+$/) out = out " " shellQuote(word)
  }
  return out
}

# The first port file that the block reads before it is known to be there, or "".
function unwaitedPortFile(text,    lines, count, i, line, name, rest) {
  count = split(text, lines, "\n")
  for (i = 1; i <= count; i++) {
    line = lines[i]
    rest = line
    while (match(rest, /\$\(cat [^) ]+\)/)) {
      name = substr(rest, RSTART + 6, RLENGTH - 7)
      if (pending[name]) return name
      rest = substr(rest, RSTART + RLENGTH)
    }
    rest = line
    while (match(rest, /--port-file [^ &;]+/)) {
      pending[substr(rest, RSTART + 12, RLENGTH - 12)] = 1
      rest = substr(rest, RSTART + RLENGTH)
    }
    rest = line
    while (match(rest, /until \[ -s [^ ]+ \]/)) {
      pending[substr(rest, RSTART + 11, RLENGTH - 13)] = 0
      rest = substr(rest, RSTART + RLENGTH)
    }
  }
  return ""
}

# The build/gcc/ folders that the block names as LD_LIBRARY_PATH.
function libraryFoldersOf(text,    rest, folder, out) {
  out = ""
  rest = text
  while (match(rest, /LD_LIBRARY_PATH=[^ \t\n;&|]+/)) {
    folder = substr(rest, RSTART + 16, RLENGTH - 16)
    sub(/^\.\//, "", folder)
    if (folder ~ /^build\/gcc\//) out = out " " shellQuote(folder)
    rest = substr(rest, RSTART + RLENGTH)
  }
  return out
}

function endBlock(    where, name) {
  in_block = 0
  where = file ":" block_line
  if (block_skip) {
    print "__not_run " shellQuote(where) " " shellQuote(block_reason)
    print "__expect_built " shellQuote(where) builtFilesOf(block_text)
    print "__expect_library " shellQuote(where) libraryFoldersOf(block_text)
    return
  }
  name = unwaitedPortFile(block_text)
  if (name != "") {
    print "__fail " shellQuote(where) " " \
      shellQuote("reads the port file " name " before waiting for it (until [ -s " name " ])")
    return
  }
  print "__example " shellQuote(where)
  printf "%s", block_text
}

# The REASON of "example: not run (REASON)", the text between the first "(" and the last ")".
function markerReason(line,    start, reason) {
  start = index(line, "(")
  reason = substr(line, start + 1)
  while (length(reason) > 0 && substr(reason, length(reason)) != ")")
    reason = substr(reason, 1, length(reason) - 1)
  return substr(reason, 1, length(reason) - 1)
}

# Undoes the roff escapes that a command line in a manual page uses.
function roffText(line) {
  gsub(/\\-/, "-", line)
  gsub(/\\\(aq/, "'", line)
  gsub(/\\\(dq/, "\"", line)
  gsub(/\\&/, "", line)
  gsub(/\\e/, "\\", line)
  return line
}

roff {
  if ($0 ~ /^\.SH/) {
    in_examples = ($0 ~ /^\.SH +"?EXAMPLES"?[ \t]*$/)
    next
  }
  if (!in_examples) next
  if ($0 ~ /^\.\\" *example: not run \(/) {
    skip_next = 1
    skip_reason = markerReason($0)
    next
  }
  if ($0 ~ /^\.nf/) {
    startBlock(NR + 1)
    next
  }
  if ($0 ~ /^\.fi/) {
    if (in_block) endBlock()
    next
  }
  if (in_block) {
    if ($0 !~ /^\./) addLine(roffText($0))
    next
  }
  if ($0 !~ /^\./ && $0 !~ /^[ \t]*$/) skip_next = 0
  next
}

# Markdown from here on.
in_fence {
  if ($0 ~ /^ ? ? ?```/) {
    if (fence_runs) endBlock()
    in_fence = 0
    in_block = 0
  } else if (fence_runs) {
    addLine($0)
  }
  next
}

in_block {
  if ($0 ~ /^(    |\t)/) {
    line = $0
    sub(/^(    |\t)/, "", line)
    addLine(line)
    next
  }
  if ($0 ~ /^[ \t]*$/) {
    addLine("")
    next
  }
  endBlock()
  after_blank = 0
}

/^ ? ? ?```/ {
  info = $0
  sub(/^[ ]*```[ ]*/, "", info)
  sub(/[ \t].*$/, "", info)
  in_fence = 1
  fence_runs = (info == "sh" || info == "bash" || info == "shell")
  if (fence_runs) startBlock(NR + 1)
  else skip_next = 0
  next
}

/^<!-- *example: not run \(/ {
  skip_next = 1
  skip_reason = markerReason($0)
  after_blank = 1
  next
}

/^(    |\t)/ {
  if (after_blank) {
    startBlock(NR)
    line = $0
    sub(/^(    |\t)/, "", line)
    addLine(line)
    next
  }
}

/^[ \t]*$/ {
  after_blank = 1
  next
}

{
  after_blank = 0
  skip_next = 0
}

END {
  if (in_block) endBlock()
}
