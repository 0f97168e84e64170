# Writes the man page and the bash completion of the trelvane tool from the tool's own help
# texts, so that neither can drift from what the tool accepts. Run by the build (cmake -P):
#
#   TOOL        the built tool
#   HELP2MAN    the help2man program
#   TEMPLATE    the completion script with @COMMANDS@, @ATTRIBUTES@, @TOP_OPTIONS@, @CASES@
#   OUT_MAN     the man page to write (section 1)
#   OUT_BASH    the completion script to write
#   WORK        a scratch folder for the help2man include file
#   README      the README, whose example sessions become the page's EXAMPLES
#
# The page names the installed files through @TRELVANE_PREFIX@, which the install puts in
# (cmake/install_file.cmake): the page tells where the files of its own install are.
#
# What is read from the help texts:
#   commands     the first word of each line of the "Commands:" block of `trelvane --help`,
#                and any name after a '|' on that line (register | unregister)
#   options      the option words in a command's "Usage:" lines and in the lines of its help
#                that begin with an option; an option followed by an upper-case word (PATH, N)
#                takes a value
#   arguments    the words of a command's usage line that are not options: FILE,
#                [ATTRIBUTE...], ATTRIBUTE=VALUE..., [PATH]; "..." repeats the last one; of
#                several usage lines (info, info FILE...), the one with the most of them
#   attributes   the words of the help lines that hold only upper-case names (the eleven
#                property names listed by `trelvane get --help`)

cmake_minimum_required(VERSION 3.25)

foreach(v TOOL HELP2MAN TEMPLATE OUT_MAN OUT_BASH WORK README)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "tool_docs.cmake: ${v} is not set")
  endif()
endforeach()

function(run_tool out)
  execute_process(COMMAND ${TOOL} ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "`trelvane ${ARGN}` failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The lines of a text as a CMake list. Brackets and semicolons would be read as list syntax, so
# they travel as the placeholders <lb>, <rb> and <sc>, which line_text() turns back.
function(text_lines out text)
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REPLACE ";" "<sc>" text "${text}")
  string(REPLACE "\\" "<bs>" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(line_text out line)
  string(REPLACE "<lb>" "[" line "${line}")
  string(REPLACE "<rb>" "]" line "${line}")
  string(REPLACE "<sc>" ";" line "${line}")
  string(REPLACE "<bs>" "\\" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# Text as roff lines to be shown as they are (inside .nf/.fi).
function(roff_verbatim out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Options named in one stretch of text: `names` every option, `valued` those that take a value,
# `files` and `dirs` those whose value is a file (PATH, FILE) or a folder (DIR). In
# "--module PATH" and "-j N" the option takes a value; in "-r, --recursive" it does not.
function(scan_options text names valued files dirs)
  set(all "")
  set(withValue "")
  set(fileValue "")
  set(dirValue "")
  # Brackets in list items would be read as list syntax; they are not needed here.
  string(REGEX REPLACE "[][]" " " text "${text}")
  string(REGEX MATCHALL "(^|[ |,(])--?[A-Za-z0-9][A-Za-z0-9-]*(=?[ ]?[A-Z][A-Z_]*)?" hits "${text}")
  foreach(h IN LISTS hits)
    string(REGEX REPLACE "^[ |,(]" "" h "${h}")
    string(REGEX MATCH "^--?[A-Za-z0-9][A-Za-z0-9-]*" name "${h}")
    list(APPEND all ${name})
    if(NOT h STREQUAL name)
      list(APPEND withValue ${name})
      string(REGEX MATCH "[A-Z][A-Z_]*$" word "${h}")
      if(word MATCHES "DIR")
        list(APPEND dirValue ${name})
      elseif(word MATCHES "PATH|FILE")
        list(APPEND fileValue ${name})
      endif()
    endif()
  endforeach()
  foreach(v IN ITEMS all withValue fileValue dirValue)
    if(${v})
      list(REMOVE_DUPLICATES ${v})
    endif()
  endforeach()
  set(${names} "${all}" PARENT_SCOPE)
  set(${valued} "${withValue}" PARENT_SCOPE)
  set(${files} "${fileValue}" PARENT_SCOPE)
  set(${dirs} "${dirValue}" PARENT_SCOPE)
endfunction()

run_tool(mainHelp --help)
text_lines(mainLines "${mainHelp}")

# The commands, from the "Commands:" block (indented lines up to the first blank line).
set(commands "")
set(inCommands OFF)
foreach(line IN LISTS mainLines)
  if(line MATCHES "^Commands:")
    set(inCommands ON)
  elseif(inCommands AND line MATCHES "^[ \t]*$")
    set(inCommands OFF)
  elseif(inCommands AND line MATCHES "^  +([a-z][a-z0-9-]*)(( +\\| +[a-z][a-z0-9-]*)*)")
    list(APPEND commands ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "[a-z][a-z0-9-]*" more "${CMAKE_MATCH_2}")
    list(APPEND commands ${more})
  endif()
endforeach()
list(REMOVE_DUPLICATES commands)
if(NOT commands)
  message(FATAL_ERROR "no commands found in `trelvane --help`:\n${mainHelp}")
endif()

# The options before any command: those the main help names that no command takes (--help,
# --version); the main help may list the commands' options too.
scan_options("${mainHelp}" topOptions ignored ignored ignored)
list(APPEND topOptions --help)
list(REMOVE_DUPLICATES topOptions)
set(commandOptions "")

set(cases "")
set(attributes "")
set(manCommands "")
foreach(cmd IN LISTS commands)
  run_tool(help ${cmd} --help)
  text_lines(lines "${help}")

  set(optionText "")
  set(usages 0)     # usage_1, usage_2, ...: the command's usage lines, each with its continuation
  set(inUsage OFF)  # in the usage lines, where a line that starts with blanks goes on
  foreach(line IN LISTS lines)
    line_text(plain "${line}")
    if(plain MATCHES "^(Usage:)? +trelvane +${cmd}( .*)?$")
      math(EXPR usages "${usages} + 1")
      set(usage_${usages} "${CMAKE_MATCH_2}")
      set(inUsage ON)
      string(APPEND optionText " ${plain}\n")
    elseif(plain MATCHES "^(Usage:)? +trelvane +[a-z]")
      set(inUsage OFF)
      string(APPEND optionText " ${plain}\n")
    elseif(inUsage AND plain MATCHES "^ +[^ ]")
      string(APPEND usage_${usages} " ${plain}")
      string(APPEND optionText " ${plain}\n")
    elseif(plain MATCHES "^ +(-[^ ].*)$")
      set(inUsage OFF)
      # An option line: its names and value word, up to the gap before the description. The
      # value word goes with every name ("-o, --output DIR").
      string(REGEX REPLACE "   .*$" "" optionWords "${CMAKE_MATCH_1}")
      string(REGEX MATCH " [A-Z][A-Z_]*$" word "${optionWords}")
      scan_options(" ${optionWords}" names ignored ignored ignored)
      foreach(n IN LISTS names)
        string(APPEND optionText " ${n}${word}\n")
      endforeach()
    elseif(plain MATCHES "^ *$")
      set(inUsage OFF)
    elseif(plain MATCHES "^  +[A-Z][A-Z_]+( +[A-Z][A-Z_]+)* *$")
      string(REGEX MATCHALL "[A-Z][A-Z_]+" names "${plain}")
      list(APPEND attributes ${names})
    endif()
  endforeach()
  scan_options("${optionText}" options valued files dirs)
  list(APPEND options --help)
  list(REMOVE_DUPLICATES options)
  list(APPEND commandOptions ${options})

  # The arguments, from the usage line that takes the most of them (info: the one with FILE...),
  # with its option groups taken out.
  set(kinds "")
  set(kindCount -1)
  foreach(u RANGE 1 ${usages})
    if(u EQUAL 0)
      continue()
    endif()
    string(REGEX REPLACE "\\[-[^]]*\\]" " " argsText "${usage_${u}}")
    string(REGEX REPLACE "(^| )--?[A-Za-z0-9][A-Za-z0-9-]*( [A-Z][A-Z_]*)?" " " argsText "${argsText}")
    string(REGEX REPLACE "[][]" " " argsText "${argsText}")
    string(REGEX MATCHALL "[^ ]+" argWords "${argsText}")
    set(lineKinds "")
    foreach(w IN LISTS argWords)
      set(repeat "")
      if(w MATCHES "\\.\\.\\.")
        set(repeat "...")
      endif()
      if(w MATCHES "=")
        list(APPEND lineKinds "assignment${repeat}")
      elseif(w MATCHES "ATTRIBUTE")
        list(APPEND lineKinds "attribute${repeat}")
      else()
        list(APPEND lineKinds "file${repeat}")
      endif()
    endforeach()
    list(LENGTH lineKinds n)
    if(n GREATER kindCount)
      set(kinds "${lineKinds}")
      set(kindCount ${n})
    endif()
  endforeach()

  list(JOIN options " " optionWords)
  list(JOIN valued " " valuedWords)
  list(JOIN files " " fileWords)
  list(JOIN dirs " " dirWords)
  list(JOIN kinds " " kindWords)
  string(APPEND cases "        ${cmd})\n"
                      "            options='${optionWords}'\n"
                      "            valued='${valuedWords}' files='${fileWords}' dirs='${dirWords}'\n"
                      "            arguments='${kindWords}' ;;\n")

  # The command's help, verbatim, as one subsection of the man page; commands that share one
  # help text (register, unregister) share the subsection.
  if(help STREQUAL prevHelp)
    string(APPEND heading ", ${cmd}")
  else()
    if(DEFINED heading)
      string(APPEND manCommands ".SS ${heading}\n.nf\n${roff}.fi\n")
    endif()
    set(heading "${cmd}")
    set(prevHelp "${help}")
    roff_verbatim(roff "${help}")
  endif()
endforeach()
string(APPEND manCommands ".SS ${heading}\n.nf\n${roff}.fi\n")
list(REMOVE_DUPLICATES attributes)
# Options only the main help names: those that stand before a command.
set(onlyTop "")
foreach(o IN LISTS topOptions)
  if(NOT o IN_LIST commandOptions OR o STREQUAL "--help")
    list(APPEND onlyTop ${o})
  endif()
endforeach()
set(topOptions ${onlyTop})
if(NOT attributes)
  message(FATAL_ERROR "no attribute names found in the commands' help")
endif()


# EXAMPLES: the README's sessions (the lines of a code block that start with "$ " and the
# output under each), and its one-line recipes that feed the tool from xargs, with
# scripts/trelvane written as the installed command.
file(READ "${README}" readme)
text_lines(readmeLines "${readme}")
set(examples "")
set(block "")
set(inBlock OFF)
set(session OFF)
foreach(line IN LISTS readmeLines)
  line_text(plain "${line}")
  if(plain MATCHES "^```")
    if(inBlock AND session AND NOT block MATCHES "/path/to/")
      string(APPEND examples "${block}\n")
    endif()
    set(block "")
    set(session OFF)
    if(inBlock)
      set(inBlock OFF)
    else()
      set(inBlock ON)
    endif()
  elseif(inBlock)
    if(plain MATCHES "^\\$ .*scripts/trelvane" OR (plain MATCHES "xargs .*scripts/trelvane" AND NOT plain MATCHES "^\\$"))
      set(session ON)
    endif()
    if(plain MATCHES "^\\$ " OR session)
      string(REPLACE "scripts/trelvane" "trelvane" plain "${plain}")
      string(APPEND block "${plain}\n")
    endif()
  endif()
endforeach()
if(examples STREQUAL "")
  message(FATAL_ERROR "no example sessions found in ${README}")
endif()
roff_verbatim(examplesRoff "${examples}")

# The man page: help2man turns `trelvane --help` and `--version` into the page and takes the
# commands' own help, the examples, the files and the pointer to the README from the include
# file.
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/commands.h2m"
  "[COMMANDS]\n"
  "Each command prints its own help with \\fBtrelvane\\fR \\fICOMMAND\\fR \\fB\\-\\-help\\fR; it reads:\n"
  "${manCommands}"
  "[FILES]\n"
  ".TP\n"
  "\\fI@TRELVANE_PREFIX@/lib/trelvane/Trelvane.so\\fR\n"
  "the module the tool loads (\\fB\\-\\-module\\fR loads another)\n"
  ".TP\n"
  "\\fI$XDG_DATA_HOME/TALVERIDGE/TALVERIDGE ORV/\\fRNAME\\fI.vlg\\fR\n"
  "the error log (\\fI~/.local/share\\fR without XDG_DATA_HOME); NAME is the display name the\n"
  "registry gives, else TALVERIDGE ORV; a log of 0x60000000 bytes or more is moved to a dated\n"
  "backup beside it\n"
  ".TP\n"
  "\\fI$TRELVANE_REGISTRY_DIR/machine.reg\\fR, \\fIuser.reg\\fR\n"
  "the registry (HKLM with HKCR, and HKCU) in the registry-editor format; without\n"
  "TRELVANE_REGISTRY_DIR in \\fI$XDG_DATA_HOME/trelvane/registry\\fR, else\n"
  "\\fI~/.local/share/trelvane/registry\\fR\n"
  "[EXAMPLES]\n"
  "As in the README (times in TZ=CET-1; the example messages are in\n"
  "\\fI@TRELVANE_PREFIX@/share/doc/trelvane/examples\\fR):\n"
  ".PP\n.nf\n@EXAMPLES@\n.fi\n"
  "[SEE ALSO]\n"
  "\\fI@TRELVANE_PREFIX@/share/doc/trelvane/README.md\\fR describes the output formats, the files\n"
  "the tool and the module use and the settings that move them.\n")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --source=Trelvane
          "--name=read and write the properties of .msg message files"
          "--include=${WORK}/commands.h2m" "--output=${OUT_MAN}.new" ${TOOL}
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc}): ${err}")
endif()
# The "Exit status:" paragraph of --help becomes a section of its own (help2man leaves it as a
# paragraph of the section before it).
file(READ "${OUT_MAN}.new" page)
string(REGEX REPLACE "\n\\.PP\nExit status: ([^\n]*)" "\n.SH \"EXIT STATUS\"\n\\1" fixed "${page}")
if(fixed STREQUAL page)
  message(FATAL_ERROR "no \"Exit status:\" paragraph in the page help2man wrote from `trelvane --help`")
endif()
# The examples go in here: help2man would turn their UTF-8 (a Cyrillic subject) into question
# marks.
string(REGEX REPLACE "\n$" "" examplesRoff "${examplesRoff}")
string(REPLACE "@EXAMPLES@" "${examplesRoff}" fixed "${fixed}")
file(WRITE "${OUT_MAN}.new" "${fixed}")
file(RENAME "${OUT_MAN}.new" "${OUT_MAN}")

# The completion script.
file(READ "${TEMPLATE}" script)
list(JOIN commands " " commandWords)
list(JOIN attributes " " attributeWords)
list(JOIN topOptions " " topWords)
string(REPLACE "@COMMANDS@" "${commandWords}" script "${script}")
string(REPLACE "@ATTRIBUTES@" "${attributeWords}" script "${script}")
string(REPLACE "@TOP_OPTIONS@" "${topWords}" script "${script}")
string(REGEX REPLACE "\n$" "" cases "${cases}")
string(REPLACE "@CASES@" "${cases}" script "${script}")
file(WRITE "${OUT_BASH}.new" "${script}")
file(RENAME "${OUT_BASH}.new" "${OUT_BASH}")
