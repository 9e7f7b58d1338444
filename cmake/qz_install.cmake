# The installed layout, one component per deliverable (agent, launcher, sysinfo, jni):
#
#   <prefix>/lib/corvane/bin/        the programs
#   <prefix>/lib/corvane/lib/        the shared libraries of this tree that they load
#   <prefix>/lib/corvane/Resources/  catalogues and notices: "../Resources" from the programs
#   <prefix>/lib/corvane/jni/        the two JNI libraries, a folder of their own for
#                                    java.library.path
#   <prefix>/bin/<program>           relative symbolic links to the programs
#
# The programs find their resources from their own file (/proc/self/exe), which names the file
# behind the link, so they work when started through <prefix>/bin. Each program and library
# finds the libraries of this tree through an $ORIGIN-relative RPATH, set at install only.
set(QZ_INSTALL_ROOT lib/corvane)
set(QZ_INSTALL_PROGRAMS ${QZ_INSTALL_ROOT}/bin)
set(QZ_INSTALL_LIBRARIES ${QZ_INSTALL_ROOT}/lib)
set(QZ_INSTALL_RESOURCES ${QZ_INSTALL_ROOT}/Resources)
set(QZ_INSTALL_JNI ${QZ_INSTALL_ROOT}/jni)

# The shared libraries of this tree that the targets load, directly or through other libraries.
# Imported (system) libraries are left to the system's loader.
function(qz_shared_dependencies out)
  set(seen)
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    # A static library's private links reach its users wrapped as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.+)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    list(APPEND seen ${item})
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(links ${item} ${property})
      if(links)
        list(APPEND queue ${links})
      endif()
    endforeach()
  endwhile()
  set(shared)
  foreach(item IN LISTS seen)
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT item IN_LIST ARGN)
      list(APPEND shared ${item})
    endif()
  endforeach()
  set(${out} ${shared} PARENT_SCOPE)
endfunction()

# Installs the programs of one component with the libraries they load, and their links in
# <prefix>/bin. A library that two components load is installed by both, so that each works
# installed alone.
#   qz_install_programs(<component> <program>...)
function(qz_install_programs component)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${QZ_INSTALL_PROGRAMS} COMPONENT ${component})
  set(libraries)
  foreach(program IN LISTS ARGN)
    qz_shared_dependencies(loaded ${program})
    if(loaded)
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
      list(APPEND libraries ${loaded})
    endif()
    # Relative, so that the link stays right under DESTDIR and when the prefix is moved.
    install(CODE "
      set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
      file(MAKE_DIRECTORY \"\${bin}\")
      message(STATUS \"Installing: \${bin}/${program}\")
      file(CREATE_LINK \"../${QZ_INSTALL_PROGRAMS}/${program}\" \"\${bin}/${program}\" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${bin}/${program}\")
    " COMPONENT ${component})
  endforeach()
  if(libraries)
    list(REMOVE_DUPLICATES libraries)
    set_target_properties(${libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${libraries} LIBRARY DESTINATION ${QZ_INSTALL_LIBRARIES}
            COMPONENT ${component})
  endif()
endfunction()
