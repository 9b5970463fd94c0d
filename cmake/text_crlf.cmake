# cmake -DIN=FILE[|FILE...] -DOUT=FILE -P text_crlf.cmake (the -D options before the -P): copies
# text files, one after the other with a blank line between them, into one file with CR LF line
# ends, as Windows' own text tools expect them.
string(REPLACE "|" ";" parts "${IN}")
set(text "")
foreach(part IN LISTS parts)
    file(READ ${part} part_text)
    if(NOT text STREQUAL "")
        string(APPEND text "\n")
    endif()
    string(APPEND text "${part_text}")
endforeach()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
