# Compiles a directory of files into a GResource C source (OUT), under the
# prefix /net/halvane/orvesta/app. With FRONTEND set, builds the interface
# first (npm ci when node_modules is missing, then npm run build).
# Run as: cmake [-DFRONTEND=dir] -DDIST=dir -DOUT=file.c -P embed_dist.cmake
if(DEFINED FRONTEND)
  find_program(NPM npm REQUIRED)
  if(NOT EXISTS "${FRONTEND}/node_modules")
    execute_process(COMMAND "${NPM}" ci WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${FRONTEND}")
    endif()
  endif()
  execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm run build failed in ${FRONTEND}")
  endif()
endif()
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "${DIST}/index.html is missing")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/net/halvane/orvesta/app\">\n")
foreach(f IN LISTS files)
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE "${OUT}.xml" "${xml}")
find_program(COMPILE_RESOURCES glib-compile-resources REQUIRED)
execute_process(
  COMMAND "${COMPILE_RESOURCES}" "--sourcedir=${DIST}" "--target=${OUT}.tmp" --generate-source
          --manual-register --c-name orvesta_app_assets "${OUT}.xml"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
