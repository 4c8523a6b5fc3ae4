#!/usr/bin/perl
# Socket helper run inside an instance's network namespace (nsenter -n). Node pads abstract socket
# names to the full sun_path, which other programs cannot reach, so abstract names are bound and
# connected here, where the exact length is used.
#
#   relay.pl connect abstract NAME | connect tcp PORT
#       Connects, writes one byte 0x01 to stdout, then copies stdin to the socket and the socket to
#       stdout. Exits 1 with a message on stderr when the connection fails.
#   relay.pl listen abstract NAME UNIXPATH | listen tcp PORT UNIXPATH
#       Listens, writes 0x01 to stdout, then for each accepted connection connects to the unix
#       socket UNIXPATH (on the host's file system) and copies both ways. Accepts are handled one
#       after the other, so connections reach UNIXPATH in the order they arrived. Ends when stdin
#       reaches end of file.
use strict;
use warnings;
use Socket;
use POSIX ();

$SIG{PIPE} = 'IGNORE';
$SIG{CHLD} = 'IGNORE';
binmode(STDIN);
binmode(STDOUT);
$| = 1;

my ($mode, $kind, $name, $unixpath) = @ARGV;
die "usage\n" unless defined $mode && defined $kind && defined $name;

sub addr_for {
    my ($k, $n) = @_;
    return pack_sockaddr_un("\0" . $n) if $k eq 'abstract';
    return pack_sockaddr_in($n, inet_aton('127.0.0.1')) if $k eq 'tcp';
    die "unknown socket kind $k\n";
}

sub family_for { return $_[0] eq 'abstract' ? AF_UNIX : AF_INET; }

# Copies in_a to out_a and in_b to out_b until both have ended; at the end of an input its
# shut callback passes the end of file on.
sub pump {
    my ($in_a, $out_a, $in_b, $out_b, $shut_a, $shut_b) = @_;
    my %open = (a => 1, b => 1);
    while ($open{a} || $open{b}) {
        my $rin = '';
        vec($rin, fileno($in_a), 1) = 1 if $open{a};
        vec($rin, fileno($in_b), 1) = 1 if $open{b};
        my $n = select(my $rout = $rin, undef, undef, undef);
        next if $n < 0 && $!{EINTR};
        last if $n < 0;
        for my $side ('a', 'b') {
            next unless $open{$side};
            my ($in, $out, $shut) = $side eq 'a' ? ($in_a, $out_a, $shut_a) : ($in_b, $out_b, $shut_b);
            next unless vec($rout, fileno($in), 1);
            my $r = sysread($in, my $buf, 65536);
            if (!$r) {
                $open{$side} = 0;
                $shut->();
                next;
            }
            my $off = 0;
            while ($off < $r) {
                my $w = syswrite($out, $buf, $r - $off, $off);
                if (!defined $w) { exit 0; }
                $off += $w;
            }
        }
    }
}

if ($mode eq 'connect') {
    socket(my $s, family_for($kind), SOCK_STREAM, 0) or die "socket: $!\n";
    if (!connect($s, addr_for($kind, $name))) {
        print STDERR "connect $kind:$name: $!\n";
        exit 1;
    }
    syswrite(STDOUT, "\x01");
    pump(\*STDIN, $s, $s, \*STDOUT,
        sub { shutdown($s, 1) },
        sub { close(STDOUT) });
    exit 0;
}

if ($mode eq 'listen') {
    die "unix path needed\n" unless defined $unixpath;
    socket(my $l, family_for($kind), SOCK_STREAM, 0) or die "socket: $!\n";
    setsockopt($l, SOL_SOCKET, SO_REUSEADDR, 1) if $kind eq 'tcp';
    if (!bind($l, addr_for($kind, $name)) || !listen($l, 64)) {
        print STDERR "bind $kind:$name: $!\n";
        exit 1;
    }
    syswrite(STDOUT, "\x01");
    for (;;) {
        my $rin = '';
        vec($rin, fileno($l), 1) = 1;
        vec($rin, fileno(STDIN), 1) = 1;
        my $n = select(my $rout = $rin, undef, undef, undef);
        next if $n < 0 && $!{EINTR};
        exit 0 if $n < 0;
        if (vec($rout, fileno(STDIN), 1)) {
            my $r = sysread(STDIN, my $buf, 4096);
            exit 0 unless $r;
        }
        next unless vec($rout, fileno($l), 1);
        my $c;
        accept($c, $l) or next;
        socket(my $u, AF_UNIX, SOCK_STREAM, 0) or do { close($c); next; };
        if (!connect($u, pack_sockaddr_un($unixpath))) { close($c); close($u); next; }
        my $pid = fork();
        if (!defined $pid) { close($c); close($u); next; }
        if ($pid == 0) {
            close($l);
            pump($c, $u, $u, $c, sub { shutdown($u, 1) }, sub { shutdown($c, 1) });
            POSIX::_exit(0);
        }
        close($c);
        close($u);
    }
}

die "unknown mode $mode\n";
