# flashlink-VERSION-win32.zip, what a Windows user takes: the two 32-bit programs and
# flashlink_header.exe, the README with the pages of docs/ after it as one text (the whole
# reference in one file, as no link between files is followed there), the licence text of HIDAPI
# (whose Windows backend is compiled into the programs) and how a front end starts the program.
# `cmake --build BUILD --target release_zip` in the 32-bit build makes it in the build folder.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    return()
endif()

set(release_name flashlink-${PROJECT_VERSION}-win32)
set(release_stage ${CMAKE_BINARY_DIR}/release/${release_name})
set(release_zip ${CMAKE_BINARY_DIR}/${release_name}.zip)
set(release_licence ${hidapi_licence})  # beside the programs in the build folder
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
set(text_crlf_script ${PROJECT_SOURCE_DIR}/cmake/text_crlf.cmake)
file(GLOB readme_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
list(SORT readme_docs)
# text_crlf.cmake takes its files separated by '|', as a ';' would split the argument.
string(REPLACE ";" "|" readme_parts "${PROJECT_SOURCE_DIR}/README.md;${readme_docs}")

add_custom_command(
    OUTPUT ${release_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${release_stage} ${release_zip}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${release_stage}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:flashlink> $<TARGET_FILE:flashlink_legacy>
            $<TARGET_FILE:flashlink_header> ${release_stage}
    COMMAND ${CMAKE_COMMAND} -DIN=${readme_parts} -DOUT=${release_stage}/README.txt
            -P ${text_crlf_script}
    COMMAND ${CMAKE_COMMAND} -DIN=${release_licence} -DOUT=${release_stage}/hidapi-LICENSE-bsd.txt
            -P ${text_crlf_script}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/front-end-windows.txt
            -DOUT=${release_stage}/FRONT-END.txt -P ${text_crlf_script}
    COMMAND ${CMAKE_COMMAND} -E tar cf ${release_zip} --format=zip ${release_name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/release
    DEPENDS flashlink flashlink_legacy flashlink_header ${PROJECT_SOURCE_DIR}/README.md ${readme_docs}
            ${PROJECT_SOURCE_DIR}/packaging/front-end-windows.txt ${release_licence}
            ${text_crlf_script}
    COMMENT "Making ${release_name}.zip"
    VERBATIM)
add_custom_target(release_zip DEPENDS ${release_zip})
