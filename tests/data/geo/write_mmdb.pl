#!/usr/bin/perl
# Writes a MaxMind DB test fixture. Reads one JSON object from standard input:
#   { "database_type": "GeoLite2-ASN", "output": "/tmp/x.mmdb",
#     "types": { "autonomous_system_number": "uint32", ... },   (map key => data type)
#     "root_data_type": "utf8_string",                          (optional, for string roots)
#     "networks": [ { "network": "1.2.3.0/24", "data": { ... } }, ... ] }
use strict;
use warnings;
use JSON::PP;
use MaxMind::DB::Writer::Tree;

local $/;
my $spec = JSON::PP->new->decode(<STDIN>);
my %types = %{ $spec->{types} || {} };

my %args = (
    ip_version              => 6,
    record_size             => 24,
    database_type           => $spec->{database_type},
    languages               => ['en'],
    description             => { en => 'ferrox test fixture' },
    remove_reserved_networks => 0,
    map_key_type_callback   => sub { $types{ $_[0] } // 'utf8_string' },
);
$args{root_data_type} = $spec->{root_data_type} if $spec->{root_data_type};

my $tree = MaxMind::DB::Writer::Tree->new(%args);
for my $n (@{ $spec->{networks} }) {
    $tree->insert_network($n->{network}, $n->{data});
}
open(my $fh, '>:raw', $spec->{output}) or die "open $spec->{output}: $!";
$tree->write_tree($fh);
close($fh) or die "close: $!";
