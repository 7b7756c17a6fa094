# The messenger's upkeep: the 2-second loop, the 30-second sweep, the media job, the extras' jobs
# and the feature kinds' dispatch, on a manual clock over FakeMesh.
kor_test(korvane_upkeep_test
  SOURCES tests/upkeep_test.cpp tests/extras_test.cpp tests/media_upkeep_test.cpp tests/carry_handoff_test.cpp
          tests/fake_mesh.cpp
  DEPS korvane_messenger)

# The extras between messengers, with the application core's "extras" module.
kor_test(korvane_extras_flow_test
  SOURCES tests/extras_flow_test.cpp tests/fake_mesh.cpp
  DEPS korvane_appcore)

kor_bench(korvane_upkeep_bench
  SOURCES bench/upkeep_bench.cpp tests/fake_mesh.cpp
  DEPS korvane_messenger)

kor_bench(korvane_extras_bench
  SOURCES bench/extras_bench.cpp tests/fake_mesh.cpp
  DEPS korvane_messenger)
