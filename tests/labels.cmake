# The labels of the tests, so a part of the suite can be run (`ctest -L quick`). Every test
# is quick or slow; browser when it opens a WebKit window or Chromium; real-cli when it runs
# the real Claude Code, Codex or OpenCode of tests/cli_agents; root when a part of it acts as
# another user, which only root can (CI runs these as root, after the rest).
#
# A name in a list is a GoogleTest suite (all its tests), one test (`Suite.Name`, with every
# parameter it has), or a test of its own (`node_<name>`, `cron_oracle`). Slow is what took a
# second or more in runs of the whole suite: the suite when most of its tests did, else the
# test alone. Anything not named is quick.
#
# CMake includes this file to label the tests it adds itself; CTest includes it again after
# it has listed the tests of vexa_tests, which it labels then.

set(VEXA_SLOW_TESTS
  cron_oracle keyring_session node_bridge_drift node_browser_names node_mcp_conformance node_oauth_real_server

  AdapterEventStream AgentRunner AppImageUpdate AttackCliWall AttackFs AttackReview AttackRules AttackRulesHome
  AttackRulesLinkedHome AttackRulesPrograms AttackShell AttackShields BridgeAttacks CliRunCancel
  CliRunInput CliTurnTest CodexAppServerTurnTest
  CodexHandshake CodexRealAppServer CommandSweep CompactionBound CrashInjection DatabaseFates DeepJson DeepTree
  FirstList KeptAcrossShutdown ReplyOrder StopAtRandom
  ForkHeadless FullDisk GitSync ListenerBounds LocalMcp LongSessionMemory MainWindow MapTest
  McpSession OAuthLogin RealClaudeTest RealCodexEditsTest RealCodexTest RealCodexToolsTest
  RealOpenCodeTest ReconnectMidReply RunEndings SandboxAttack SecretsSweep ShellBypass TerminalFlood
  TokenlessSessions Transports/Everything VanishedWorkspace WindowClipboard

  AppUpdates.StalledDownloadEndsAtTheLimit
  ApprovedGit.WhatACommitsHookStartsKeepsTheShieldsAndItsOwnAddCounts
  BridgeJourney.AConversationFromTheFirstMessageToItsCompaction
  BridgeTest.PageThatStopsReadingIsDroppedWithoutHoldingOthers
  Compaction.ASummaryThatNeverWritesEndsWithAClearErrorOnBothWires
  Connect.AnEventStreamIsResumedAsLongAsTheServerKeepsItResumable
  BridgeTest.StopClosesTheListenerAndEveryConnection
  ChunkText.RandomTextsReadAgainstTheLastOnesShapeAsTheyDoAlone
  Delegation.AtMostTheCapOfTasksRunAtOnceAndTheRestWaitQueuedUntilCancelledOrStarted
  Delegation.StopAtAnyStepOfATasksStartWinsAndTheModelIsNeverAsked
  EndlessModel.AnEndlessReplyEndsAtItsBoundWithItsTextKeptAndMemoryStaysNearTheBound
  EngineTest.AReplyStopsAtItsBoundWithThinkingAndTextKept
  EngineTest.ScheduledRunOpensWithItsOwnUserMessage
  EventStream.AnySplitOfAStreamGivesTheSameEvents
  FilesTest.BinaryReadsInlineUpToTheirCap
  FilesTest.NoCommandReadsOrWritesOutsideTheWorkspace
  Fork.ALargeWorkspaceForksWholeAndLeavesTheSourceAsItWas
  FsTools.AnOverlongParentChainIsRefusedAndLeavesNothing
  FsTools.ListAndGlobAnswerOnAChainTwentyThousandFoldersDeep
  GitRepositories.NoTransportRunsForALazyFetch
  GuardedRun.TheCommandsEndIsTheRuns
  HistoryQuery.OneHugeValueIsRefusedAndStoredValuesStillRead
  HttpTest.AnInterruptedWaitLosesNoData
  OAuthCallback.AListenerNobodyStopsClosesAfterItsLifetime
  OpenFiles.UnderAHardLimitOf1024EveryWorkspaceAnswersAndIdleConnectionsLockNobodyOut
  OutsideSqlite.ReadersBesideAStreamingConversationCrashNothingAndLoseNoMessage
  RepositoryShield.PastEachBoundTheRestIsHeldWhole
  RunToCompletion.ChildIgnoringSigtermIsKilledAfterTheGrace
  RunToCompletion.TimeoutKillsTheWholeGroupPromptly
  RunnerTest.TimeoutEndsTheWholeTreeAndSaysSo
  Runtime.CancellationAtAnyPointEndsTheOperationNotTheProcess
  SandboxedRun.TimeoutEndsTheSandboxedTree
  ShellSandbox.AnOutputFloodIsCutWhileItStreams
  ShellSandbox.BackgroundJobsEndWithTheCommandOrItsTimeout
  ShellWall.TheReadOnlyDefaultsRunWithoutARequestInAGitRepository
  Spawn.DetachedChildRunsOnAndIsReapedLater
  Startup.OpeningManyWorkspacesTogetherKeepsTheProcessUp
  Startup.WindowShowsTheServedPageUnderXvfb
  Streaming.ALongReplyRewritesTheValueOnlyAFewTimesAndKeepsItsReserveBounded
  TerminalBridge.FiftyMegabytesArriveWholeAndInOrder
  TerminalSessionTest.AReceiverThatFallsBehindHoldsTheShellBackAndLosesNothing
  TerminalSessionTest.LargeOutputArrivesWholeAndInOrder
  TerminalSessionTest.OutputNobodyTakesIsDroppedAndTheShellGoesOn
  TerminalSessionTest.OutputOfOneCycleIsOneMessage
  ToolsJourney.ShellDecisionsPerSegmentAlwaysAndDeny
  UnstoredEndingsTest.TheRunFailsForThePageAtOnceAndInItsRowWhenWritesReturn
  WorkspaceArtifactSummary.StopsAtTheWalkLimit
  WorkspaceDbOpen.BookkeepingThatDisagreesWithTheEmbeddedMigrationsStopsTheOpen
  WorkspaceDbOpen.FailingMigrationKeepsEarlierOnesAndIsRetriedAtTheNextOpen
  WorkspaceDbPool.ConnectionsPastTheirLifetimeOrIdleTimeoutAreReplaced
  WorkspaceList.TwoHundredWorkspacesAreListedNewestFirst)

set(VEXA_BROWSER_TESTS MainWindow WindowClipboard Startup.WindowShowsTheServedPageUnderXvfb node_browser_names
  node_oauth_real_server)

set(VEXA_REAL_CLI_TESTS
  AttackCliWall.TheRealAgentsResumeTheirSessionsAndKeepNothingElse CodexRealAppServer RealClaudeTest RealCodexEditsTest
  RealCodexTest RealCodexToolsTest RealOpenCodeTest)

set(VEXA_ROOT_TESTS
  LoopbackPeerUser OAuthLogin.ForgedCallbacksAreRefusedWhileTheRealRedirectCompletesTheLogin
  ScratchFolder.WhatIsNotTheUsersOwnFolderIsRefusedAndLeftAlone)

# Whether `names` holds the test, its suite, or the test without its parameter.
function(_vexa_test_is_named test names out)
  string(REGEX REPLACE "\\..*" "" suite "${test}")
  string(REGEX REPLACE "^([^.]*\\.[^/]*)/.*" "\\1" unparameterised "${test}")
  set(found FALSE)
  foreach(name IN ITEMS "${test}" "${suite}" "${unparameterised}")
    list(FIND ${names} "${name}" at)
    if(NOT at EQUAL -1)
      set(found TRUE)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(vexa_label_tests)
  foreach(test IN LISTS ARGN)
    _vexa_test_is_named("${test}" VEXA_SLOW_TESTS slow)
    _vexa_test_is_named("${test}" VEXA_BROWSER_TESTS browser)
    _vexa_test_is_named("${test}" VEXA_REAL_CLI_TESTS real_cli)
    _vexa_test_is_named("${test}" VEXA_ROOT_TESTS root)
    if(slow)
      set(labels slow)
    else()
      set(labels quick)
    endif()
    if(browser)
      list(APPEND labels browser)
    endif()
    if(real_cli)
      list(APPEND labels real-cli)
    endif()
    if(root)
      list(APPEND labels root)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endfunction()

# Under CTest: the tests of vexa_tests, as its discovery has just listed them.
if(DEFINED vexa_tests_TESTS)
  vexa_label_tests(${vexa_tests_TESTS})
endif()
