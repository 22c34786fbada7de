# cmake -DGROFF=<groff> -DIN=<page.1> -DOUT=<page.txt> -P render-manual.cmake
#
# The manual page as plain ASCII text: no backspace sequences (a terminal's
# bold and underline) and no words hyphenated across lines, so that a search
# in the file finds them whole. Any warning from groff is an error, so a page
# that renders badly never ships.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${GROFF} -man -Tascii -ww -rHY=0 -rcR=1 -P-c -P-b -P-o -P-u ${IN}
  OUTPUT_FILE ${OUT}
  ERROR_VARIABLE warnings
  RESULT_VARIABLE failed)
if(failed OR NOT warnings STREQUAL "")
  file(REMOVE ${OUT})
  message(FATAL_ERROR "groff could not render ${IN} cleanly:\n${warnings}")
endif()
