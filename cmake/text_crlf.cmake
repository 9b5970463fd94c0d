# cmake -DIN=FILE -DOUT=FILE -P text_crlf.cmake (the -D options before the -P): copies a text
# file with CR LF line ends, as Windows' own text tools expect them.
file(READ ${IN} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
