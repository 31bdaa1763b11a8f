# yelvo_library(<target> [QT <modules>...] [DEPS <targets>...])
# Builds every source file of the calling folder into one static library.
function(yelvo_library target)
  cmake_parse_arguments(ARG "" "" "QT;DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.ui
    ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    set(scope PUBLIC)
    add_library(${target} STATIC ${sources})
    # A header added to or removed from the folder must reach moc on the next
    # build, not only after a fresh build folder: when the list of files
    # changes, the moc step's stamp goes, so that the step runs again.
    set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
    set(previous "")
    if(EXISTS ${listing})
      file(READ ${listing} previous)
    endif()
    if(NOT previous STREQUAL "${sources}")
      file(WRITE ${listing} "${sources}")
      file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    endif()
  else()
    # A folder that has no code yet still offers its target to the layers above.
    set(scope INTERFACE)
    add_library(${target} INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(m IN LISTS ARG_QT)
    target_link_libraries(${target} ${scope} Qt5::${m})
  endforeach()
  if(ARG_DEPS)
    target_link_libraries(${target} ${scope} ${ARG_DEPS})
  endif()
endfunction()

# yelvo_tests([LIBS <targets>...] [SOURCES <extra sources>...] [LABELS <labels>...]
#             [PRIVATE_BUS <tst_names>...])
# Every tst_<name>.cpp of the calling folder becomes one QtTest program and one CTest test.
# Each test runs in its own temporary HOME and XDG folders (see tests/run-isolated.sh);
# the tests named under PRIVATE_BUS also get a message bus of their own as their
# session and system bus (see tests/run-with-dbus.sh).
function(yelvo_tests)
  cmake_parse_arguments(ARG "" "PREFIX" "LIBS;SOURCES;LABELS;PRIVATE_BUS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    set(target ${name})
    if(ARG_PREFIX)
      set(target ${ARG_PREFIX}_${name})
    endif()
    add_executable(${target} ${src} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE Qt5::Test ${ARG_LIBS})
    set(runner ${YELVO_TEST_RUNNER})
    if(name IN_LIST ARG_PRIVATE_BUS)
      get_filename_component(runner_dir ${YELVO_TEST_RUNNER} DIRECTORY)
      set(runner ${runner_dir}/run-with-dbus.sh)
    endif()
    add_test(NAME ${target}
             COMMAND ${runner} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS "${ARG_LABELS}")
  endforeach()
endfunction()

# yelvo_pkgconfig_system_includes(<imported target>)
# pkg-config may name include folders as "-isystem <dir>" (libzmq's Kerberos
# headers do). CMake moves them to the target's include folders on the first
# configure only; from the cached answer of every later configure they stay
# compile options, so that the second configure changes the flags of every
# object that uses the target and a build after it compiles them all again.
# This makes them include folders every time.
function(yelvo_pkgconfig_system_includes target)
  get_target_property(options ${target} INTERFACE_COMPILE_OPTIONS)
  if(NOT options)
    return()
  endif()
  set(kept "")
  set(dirs "")
  set(next_is_dir FALSE)
  foreach(o IN LISTS options)
    if(next_is_dir)
      list(APPEND dirs "${o}")
      set(next_is_dir FALSE)
    elseif(o STREQUAL "-isystem")
      set(next_is_dir TRUE)
    elseif(o MATCHES "^-isystem(.+)$")
      list(APPEND dirs "${CMAKE_MATCH_1}")
    else()
      list(APPEND kept "${o}")
    endif()
  endforeach()
  if(NOT dirs)
    return()
  endif()
  get_target_property(includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT includes)
    set(includes "")
  endif()
  list(APPEND includes ${dirs})
  list(REMOVE_DUPLICATES includes)
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${includes}")
  set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_OPTIONS "${kept}")
endfunction()
