# The suites whose code starts threads, in the test binary or in a program of ours that it
# runs, carry the CTest label "threaded": the ThreadSanitizer stage of the test command runs
# exactly those (ctest -L threaded). A suite that comes to start a thread joins the list.
set(THREADED_SUITES
    BlockTransfer BoardAmongOthers BoardList BoardNames BoardTools BrinehostDissector
    ConfiningFolder Connection Console ConsoleService Download DownloadJob DownloadReport
    DriverChoice FileWriteTime Files HexCheck HexOracle LibusbDriver Locales NamedMistakes
    Narration PeerTools Readme RegularFiles Replay RequestLayout RequestText
    ResetAfterDownload Resets Rows/FailingServers Rows/Hostile SlowDownload SocketIo
    Startup Status StatusQuery SvfReader TerminalInput TerminalKeyMode TerminalKeyPoll
    TerminalKeys TerminalRestore TextMode Trace UsbTrace UsbTraceFormat UsbipDriver
    UsbipHeldImport UsbipServerRest UsbipSessionGolden UsbipUnconfiguredBoard
    UsbipUnlinkRace VirtualBoardWire WaitForBoard WaitLimit
)

# Labels the tests that gtest_discover_tests finds in `target` by their suite, once CTest
# has read the discovered list.
function(brinehost_label_threaded_suites target)
  set(labeller ${CMAKE_CURRENT_BINARY_DIR}/${target}_threaded.cmake)
  file(WRITE ${labeller} "set(threaded_suites \"${THREADED_SUITES}\")
foreach(test IN LISTS ${target}_TESTS)
  string(REGEX REPLACE \"\\\\..*\" \"\" suite \"\${test}\")
  list(FIND threaded_suites \"\${suite}\" found)
  if(NOT found EQUAL -1)
    set_tests_properties(\"\${test}\" PROPERTIES LABELS threaded)
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labeller})
endfunction()
