# SPDX-License-Identifier: MIT
# tav_man_page(TARGET PAGE): a man page of the project, PAGE ("tavrin.1")
# in the calling directory with its scdoc source PAGE.scd beside it.  Built
# from the source when scdoc is there, else the roff copy kept in the tree
# (a test checks that the two agree); scdoc dates the page by
# SOURCE_DATE_EPOCH, the source's date (see the top CMakeLists.txt), not the
# build's day.  Compressed as on Debian (gzip -n: no name or time stamp, so a
# package builds the same each time) by the target TARGET, built with ALL.
# Sets TAV_MAN_PAGE_GZ in the caller to the compressed page's path.
find_program(TAV_SCDOC scdoc)

function(tav_man_page target page)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page}.scd)
  set(roff ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  if(TAV_SCDOC)
    set(roff ${CMAKE_CURRENT_BINARY_DIR}/${page})
    set(date_env "")
    if(NOT TAV_SOURCE_DATE_EPOCH STREQUAL "")
      set(date_env SOURCE_DATE_EPOCH=${TAV_SOURCE_DATE_EPOCH})
    endif()
    add_custom_command(OUTPUT ${roff}
      COMMAND ${CMAKE_COMMAND} -E env ${date_env} sh -c "\"${TAV_SCDOC}\" < \"${source}\" > \"${roff}\""
      DEPENDS ${source} VERBATIM)
  endif()
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND sh -c "gzip -9nc \"${roff}\" > \"${gz}\""
    DEPENDS ${roff} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${gz})
  set(TAV_MAN_PAGE_GZ ${gz} PARENT_SCOPE)
endfunction()
