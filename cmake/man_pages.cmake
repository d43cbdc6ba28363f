# The manual pages of docs/man as they ship (see man_page.sh):
# patchtools_man_pages(gzip|text) adds the target man_pages, which makes
# them in build/man, and returns in PATCHTOOLS_MAN_PAGES the files made, one
# per page in the order of PATCHTOOLS_MAN_SOURCES.
set(PATCHTOOLS_MAN_SOURCES patchmake.1 patchapply.1 patchlist.1 patchformat.5)

function(patchtools_man_pages form)
  set(made)
  foreach(page ${PATCHTOOLS_MAN_SOURCES})
    if(form STREQUAL "gzip")
      set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
    else()
      string(REGEX REPLACE "\\.[0-9]$" ".txt" text ${page})
      set(output ${CMAKE_BINARY_DIR}/man/${text})
    endif()
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/man_page.sh ${form} ${source} ${output}
      DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/man_page.sh
      VERBATIM)
    list(APPEND made ${output})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${made})
  set(PATCHTOOLS_MAN_PAGES ${made} PARENT_SCOPE)
endfunction()
