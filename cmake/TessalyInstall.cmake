# `cmake --install BUILD --prefix P` lays out the install tree the programs and the
# launcher expect, which works wherever it is copied or mounted (read-only too):
#
#   P/Tessaly, P/build.marker      the launcher and the install marker at the top
#   P/bin/                         tessaly-app, tessaly-setup-models, renderhost
#   P/cli/                         the model servers (maskserver, alphahost, erasehost), the
#                                  matting host's entry file and its two engine packages
#   P/lib/                         the system's shared libraries
#
# Every program finds the tree from its own file (the install marker above it), and its
# libraries through a search path relative to itself, so nothing names the build folder.
# That path is written as DT_RPATH, which the loader reads before LD_LIBRARY_PATH (a
# RUNPATH is read after it): a facility's environment that puts another release's lib/
# on the variable, or another product's libraries of the same names, cannot replace the
# tree's own. The libraries' file names carry the product's prefix as well.

# The shared libraries of the system defined in `dir` and below, test-only ones left out.
function(tsy_collect_shared_libraries dir out)
  set(found ${${out}})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT target IN_LIST TSY_TEST_ONLY_LIBRARIES)
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    tsy_collect_shared_libraries(${subdir} found)
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tsy_install_rules)
  # The straightforward oracle of the edge stages and the synthetic clips of the
  # segmentation engine serve the tests and benchmarks alone.
  set(TSY_TEST_ONLY_LIBRARIES bordergrow_reference seg_synthetic)
  set(libraries)
  tsy_collect_shared_libraries(${PROJECT_SOURCE_DIR} libraries)

  set(programs tessaly-app tessaly-setup-models renderhost_program)
  set(servers maskserver alphahost erasehost)
  # The matting host opens its engine packages by their paths, under the names it knows.
  set(packages mematte_cpu vuro_vared_cpu)
  # A library outside the tree (a LibTorch of its own folder) stays where it was linked from.
  foreach(target ${libraries} ${programs} ${servers} Tessaly)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
    set_property(TARGET ${target} APPEND PROPERTY LINK_OPTIONS "LINKER:--disable-new-dtags")
  endforeach()
  foreach(target ${libraries})
    if(NOT target MATCHES "^tsy_" AND NOT target IN_LIST packages)
      set_target_properties(${target} PROPERTIES OUTPUT_NAME tsy_${target})
    endif()
  endforeach()
  set_target_properties(${libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  set_target_properties(${programs} ${servers} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  set_target_properties(Tessaly PROPERTIES INSTALL_RPATH "$ORIGIN/lib")
  # The matting host opens its engine packages beside itself; through the link there
  # their own folder is cli/, so they look in lib/ as well.
  set_target_properties(${packages} PROPERTIES INSTALL_RPATH "$ORIGIN:$ORIGIN/../lib")

  install(TARGETS ${libraries} LIBRARY DESTINATION lib)
  install(TARGETS ${programs} RUNTIME DESTINATION bin)
  install(TARGETS ${servers} RUNTIME DESTINATION cli)
  install(FILES ${PROJECT_SOURCE_DIR}/cli/alphahost/matting_server.py DESTINATION cli)
  install(TARGETS Tessaly RUNTIME DESTINATION .)
  set(marker ${CMAKE_BINARY_DIR}/install-tree/build.marker)
  file(WRITE ${marker} "")
  install(FILES ${marker} DESTINATION .)
  foreach(package ${packages})
    install(CODE "
      set(cli \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/cli\")
      file(REMOVE \"\${cli}/lib${package}.so\")
      file(CREATE_LINK \"../lib/lib${package}.so\" \"\${cli}/lib${package}.so\" SYMBOLIC)
      message(STATUS \"Installing: \${cli}/lib${package}.so -> ../lib/lib${package}.so\")")
  endforeach()
endfunction()
