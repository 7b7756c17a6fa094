# The extras between messengers, with the application core's "extras" module.
kor_test(korvane_extras_flow_test
  SOURCES tests/extras_flow_test.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_appcore)

kor_bench(korvane_extras_bench
  SOURCES bench/extras_bench.cpp tests/messenger/fake_mesh.cpp
  DEPS korvane_messenger)
