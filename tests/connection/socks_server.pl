#!/usr/bin/perl
# A SOCKS 4, 4A and 5 server for the connection tests: perl socks_server.pl PORT [USER PASS].
# With USER and PASS, version 5 requires username/password authentication and versions 4
# and 4A require that user id (else result 93). Host names are resolved by this server.
use strict; use warnings;
use IO::Socket::Socks qw(:constants $SOCKS_ERROR);
use IO::Select; use POSIX ":sys_wait_h";
my ($port, $user, $pass) = @ARGV;
$SIG{CHLD} = sub { 1 while waitpid(-1, WNOHANG) > 0 };
my %o = (SocksVersion => [4, 5], SocksResolve => 1, ProxyAddr => '127.0.0.1',
         ProxyPort => $port, Listen => 64, ReuseAddr => 1);
if (defined $user) {
  $o{UserAuth} = sub { defined $_[0] && $_[0] eq $user && (!defined $_[1] || $_[1] eq $pass) };
  $o{RequireAuth} = 1;
}
my $srv = IO::Socket::Socks->new(%o) or die "listen: $SOCKS_ERROR\n";
$| = 1; print "listening 127.0.0.1:$port\n";
while (1) {
  my $c = $srv->accept() or next;
  if (fork()) { $c->close; next; }
  my ($cmd, $host, $p) = @{$c->command()};
  my $v = $c->version;
  my $t = $cmd == CMD_CONNECT ? IO::Socket::INET->new(PeerHost => $host, PeerPort => $p, Timeout => 5) : undef;
  unless ($t) {
    my $refused = $!{ECONNREFUSED};
    $c->command_reply($v == 4 ? REQUEST_FAILED : ($refused ? REPLY_CONN_REFUSED : REPLY_HOST_UNREACHABLE), $host, $p);
    exit 0;
  }
  $c->command_reply($v == 4 ? REQUEST_GRANTED : REPLY_SUCCESS, $t->sockhost, $t->sockport);
  my $sel = IO::Select->new($c, $t);
  LOOP: while (my @r = $sel->can_read) {
    for my $s (@r) { my $n = sysread($s, my $buf, 16384); last LOOP unless $n;
                     syswrite($s == $c ? $t : $c, $buf); }
  }
  exit 0;
}
