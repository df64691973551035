# Folder libraries and the declared dependency graph.
#
# tidewire_folder_library(<name> [FOLDERS <folder>...] [EXCLUDE <regex>...])
#   Builds every .cpp and .h below the current source folder (and any further FOLDERS, relative
#   to the top of the tree) into the static library tidewire_<name>, minus what EXCLUDE matches.
# tidewire_graph_node(<target> <folder>...)
#   Records an executable (a stand-in tool, say) as owning its folders, so the include check
#   holds its sources to the targets it links.
# tidewire_write_dependency_graph(<file>)
#   Writes one line per recorded target: "<target>|<folder>,...|<tidewire target it links>,...".

function(tidewire_graph_node target)
  set_property(GLOBAL APPEND PROPERTY TIDEWIRE_GRAPH_TARGETS "${target}")
  set_property(TARGET ${target} PROPERTY TIDEWIRE_FOLDERS "${ARGN}")
endfunction()

function(tidewire_folder_library name)
  cmake_parse_arguments(ARG "" "" "FOLDERS;EXCLUDE" ${ARGN})
  file(RELATIVE_PATH here "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(folders "${here}" ${ARG_FOLDERS})
  set(sources "")
  foreach(folder IN LISTS folders)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      "${CMAKE_SOURCE_DIR}/${folder}/*.cpp" "${CMAKE_SOURCE_DIR}/${folder}/*.h")
    list(APPEND sources ${found})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/CMakeFiles/")
  foreach(rx IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${rx}")
  endforeach()
  add_library(tidewire_${name} STATIC ${sources})
  target_include_directories(tidewire_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  tidewire_graph_node(tidewire_${name} ${folders})
endfunction()

function(tidewire_write_dependency_graph file)
  get_property(targets GLOBAL PROPERTY TIDEWIRE_GRAPH_TARGETS)
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(folders ${target} TIDEWIRE_FOLDERS)
    get_target_property(libs ${target} LINK_LIBRARIES)
    set(deps "")
    if(libs)
      foreach(lib IN LISTS libs)
        if(lib MATCHES "^tidewire_" AND lib IN_LIST targets)
          list(APPEND deps "${lib}")
        endif()
      endforeach()
    endif()
    list(JOIN folders "," folder_text)
    list(JOIN deps "," dep_text)
    string(APPEND text "${target}|${folder_text}|${dep_text}\n")
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()

# tidewire_tool_folders(<library>)
#   Stand-ins for command-line tools: every subfolder of the current folder with a main.cpp is one
#   executable, named after the folder, linking <library> and built into ${TIDEWIRE_TOOLS_DIR}.
#   Appends the executables to TIDEWIRE_TOOL_TARGETS in the caller's scope.
macro(tidewire_tool_folders library)
  file(GLOB tool_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(dir IN LISTS tool_dirs)
    if(IS_DIRECTORY "${dir}" AND EXISTS "${dir}/main.cpp")
      get_filename_component(tool "${dir}" NAME)
      file(GLOB_RECURSE tool_sources CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
      add_executable(${tool} ${tool_sources})
      target_link_libraries(${tool} PRIVATE ${library})
      set_target_properties(${tool} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${TIDEWIRE_TOOLS_DIR}")
      file(RELATIVE_PATH tool_folder "${CMAKE_SOURCE_DIR}" "${dir}")
      tidewire_graph_node(${tool} "${tool_folder}")
      list(APPEND TIDEWIRE_TOOL_TARGETS ${tool})
    endif()
  endforeach()
endmacro()
