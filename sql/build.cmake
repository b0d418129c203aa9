# The SQL compiler, with the parser generated from sql/parse.y by GNU Bison.
#
# The version is pinned: the driver (the epilogue of parse.y) reads the generated tables and the
# push parser's state directly, and both are details of the 3.8 skeleton.
find_package(BISON 3.8 REQUIRED)
if(NOT BISON_VERSION MATCHES "^3\\.8(\\.|$)")
  message(FATAL_ERROR "sql/parse.y needs GNU Bison 3.8.x, found ${BISON_VERSION}")
endif()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated/sql)
# -Werror: a new grammar conflict (beyond %expect) or a useless rule fails the build.
bison_target(sql_parser ${CMAKE_SOURCE_DIR}/sql/parse.y ${CMAKE_BINARY_DIR}/generated/sql/parse.cpp
             COMPILE_FLAGS "-Wall -Werror")
# The generated code is compiled with the library's flags; these warnings come from the skeleton.
set_source_files_properties(${BISON_sql_parser_OUTPUTS} PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-but-set-variable;-Wno-unused-parameter;-Wno-unused-label")
tavrin_subsystem(sql EXTRA_SOURCES ${BISON_sql_parser_OUTPUTS})
