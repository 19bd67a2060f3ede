# Homebrew formula for tolva, built from its release tarball (a CPack source
# tarball). The url and sha256 below are the published release's; for a local
# build from a checkout, scripts/package writes a copy of this formula that
# points at the tarball it just made.
class Tolva < Formula
  desc "NORV tolva monorepo toolkit: Forgejo dispatcher and agent-slot tools"
  homepage "https://forge.example/ravik/tolva"
  url "https://forge.example/ravik/tolva/releases/download/v0.1.0/tolva-0.1.0.tar.gz"
  sha256 "0000000000000000000000000000000000000000000000000000000000000000"
  head "https://forge.example/ravik/tolva.git", branch: "main"

  depends_on "cmake" => :build
  depends_on "boost" => :build # Asio and Beast, header-only
  depends_on "cli11" => :build # header-only
  depends_on "nlohmann-json" => :build # header-only
  depends_on "curl"
  depends_on "fmt"
  depends_on "openssl@3"
  depends_on "prometheus-cpp"
  depends_on "yaml-cpp"

  def install
    args = %W[
      -DTOLVA_BUILD_TESTS=OFF
      -DTOLVA_SERVICE_BINARY=#{opt_bin}/tolva
    ]
    # The deployment's defaults (see "Build settings" in docs/setup.md), when set
    # as HOMEBREW_TOLVA_DEFAULT_RELAY_URL and so on.
    %w[TOLVA_DEFAULT_RELAY_URL TOLVA_DEFAULT_FORGEJO_HOST TOLVA_DEFAULT_FORGEJO_URL TOLVA_DEFAULT_REPO].each do |name|
      value = ENV.fetch("HOMEBREW_#{name}", "")
      args << "-D#{name}=#{value}" unless value.empty?
    end
    system "cmake", "-S", ".", "-B", "build", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  def caveats
    <<~EOS
      Service templates (dispatcher, one wakeup listener per slot):
        #{opt_pkgshare}/launchd
      Put FORGEJO_TOKEN and the services' flags in ~/.config/tolva/env
      (example: #{opt_pkgshare}/env.example).
    EOS
  end

  test do
    (testpath/"tolva-slot-3/src").mkpath
    cd testpath/"tolva-slot-3/src" do
      assert_equal "slot=tolva-slot-3\nport=20001\n", shell_output("#{bin}/tolva agent slot-info")
    end
    assert_match "NORV tolva monorepo toolkit", shell_output("#{bin}/tolva --help")
  end
end
